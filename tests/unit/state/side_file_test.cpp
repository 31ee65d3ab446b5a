// Reading the files beside the state file line by line: which lines are seen, how they are
// numbered, and which line an error names.
#include "state/side_file.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

using Seen = std::vector<std::pair<std::size_t, std::string>>;

TEST(SideFile, LinesAreNumberedAsAnEditorShowsThem) {
  const struct {
    std::string text;
    Seen seen;
  } cases[] = {
      {"", {}},
      {"\n", {{1, ""}}},
      {"a\nb\n", {{1, "a"}, {2, "b"}}},
      {"a\nb", {{1, "a"}, {2, "b"}}},
      {"a\n\n\nb\n", {{1, "a"}, {2, ""}, {3, ""}, {4, "b"}}},
      {"a\r\n", {{1, "a\r"}}},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(eachLine(c.text,
                       [&seen](std::string_view line, std::size_t lineNo) {
                         seen.emplace_back(lineNo, std::string(line));
                         return std::optional<std::string>();
                       }),
              std::nullopt);
    EXPECT_EQ(seen, c.seen) << c.text;
  }
}

TEST(SideFile, TheFirstWrongLineEndsTheReading) {
  Seen seen;
  const auto wrong = eachLine("a\nbad\nbad too\n", [&seen](std::string_view line, std::size_t lineNo) {
    seen.emplace_back(lineNo, std::string(line));
    return line.starts_with("bad") ? std::optional<std::string>("line " + std::to_string(lineNo)) : std::nullopt;
  });
  EXPECT_EQ(wrong, "line 2");
  EXPECT_EQ(seen, (Seen{{1, "a"}, {2, "bad"}}));
}

TEST(SideFile, FlatObjectLinesNameTheLineOfTheFirstError) {
  // `each` finds an object wrong when it has a field "bad".
  const struct {
    std::string text;
    std::optional<std::string> error;
    std::vector<std::int64_t> taken;  // the "n" of each object handed over
  } cases[] = {
      {"", std::nullopt, {}},
      {"{\"n\":1}\n\n{\"n\":2}", std::nullopt, {1, 2}},
      {"{\"n\":1}\n\n{\"n\":2,\"bad\":true}\n{\"n\":3}\n", "line 3: wrong", {1}},
      {"\n{\"n\":1}\n{\"n\":\n{\"bad\":1}\n", "line 3: ", {1}},
      {"garbage\n", "line 1: expected a JSON object", {}},
      {"{\"n\":1,\"n\":2}\n", "line 1: field \"n\" given twice", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> taken;
    const auto error = eachFlatObjectLine(c.text, [&taken](const FlatObject& o) -> std::optional<std::string> {
      if (o.find("bad")) return "wrong";
      taken.push_back(o.numberOf("n").value_or(-1));
      return std::nullopt;
    });
    if (c.error && c.error->ends_with(": ")) {
      ASSERT_TRUE(error) << c.text;
      EXPECT_TRUE(error->starts_with(*c.error)) << *error;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

}  // namespace
}  // namespace korvo
