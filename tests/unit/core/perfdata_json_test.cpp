// The labels and performance data fields of a check object.
#include "core/perfdata_json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Returns a bare fragment of two members without the braces around them, because
// appendLabelsAndPerfdata appends to text that its caller has begun.
std::string fields(const CheckPolicy& p, const CheckStats& s) {
  std::string out;
  appendLabelsAndPerfdata(out, p, s);
  return out;
}

// The comparisons cover the whole text, so member order, escapes and number format are fixed here
// too.
TEST(PerfdataJson, WritesLabelsAndItemsInBaseUnits) {
  CheckPolicy p;
  CheckStats s;
  EXPECT_EQ(fields(p, s), "\"labels\":{},\"perfdata\":[]");

  p.extras.edit().labels = {{"severity", "page"}, {"team", "<ops> \"east\""}};
  s.perfdata.edit().latest = parsePerfdata("DISK OK | /=1536MB;800:;~:900;0;2048 'a\xFF'=U;@1:2 load=0.5 n=7c", 64);
  EXPECT_EQ(fields(p, s),
            "\"labels\":{\"severity\":\"page\",\"team\":\"\\u003cops\\u003e \\\"east\\\"\"},\"perfdata\":["
            "{\"label\":\"/\",\"value\":1610612736,\"unit\":\"bytes\",\"uom\":\"MB\","
            "\"warn\":{\"low\":838860800,\"high\":null,\"inside\":false},"
            "\"crit\":{\"low\":null,\"high\":943718400,\"inside\":false},\"min\":0,\"max\":2147483648},"
            "{\"label\":\"a\\ufffd\",\"value\":null,\"unit\":\"\",\"uom\":\"\","
            "\"warn\":{\"low\":1,\"high\":2,\"inside\":true},\"crit\":null,\"min\":null,\"max\":null},"
            "{\"label\":\"load\",\"value\":0.5,\"unit\":\"\",\"uom\":\"\",\"warn\":null,\"crit\":null,"
            "\"min\":null,\"max\":null},"
            "{\"label\":\"n\",\"value\":7,\"unit\":\"counter\",\"uom\":\"c\",\"warn\":null,\"crit\":null,"
            "\"min\":null,\"max\":null}]");
}

}  // namespace
}  // namespace korvo
