// Boost.JSON's implementation, compiled once for the program (the library is
// used header-only: Debian's Boost headers carry it, nothing more to link).
#include <boost/json/src.hpp>
