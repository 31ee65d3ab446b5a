/*
 * Checks the JSON body and the worst status that pushSummary builds from a table of check results.
 * Each test writes its checks as pairs of record and file name, tableOf turns them into a
 * CheckTable, and the summary of that table is compared with fixed values.
 */
#include "push/push_summary.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

config record(std::string name, std::int32_t status, std::string output) {
  config r;
  r.Name = std::move(name);
  r.Status = status;
  r.Output = std::move(output);
  return r;
}

CheckTable tableOf(const std::vector<std::pair<config, std::string>>& checks) {
  std::vector<config> records;
  std::vector<CheckPolicy> policies;
  for (const auto& [r, file] : checks) {
    records.push_back(r);
    CheckPolicy p;
    p.file = file;
    policies.push_back(std::move(p));
  }
  CheckTable t;
  // Both lists were filled in one pass because a record and its policy belong together by index;
  // the file name in the summary comes from the policy.
  t.replace(std::move(records), std::move(policies));
  return t;
}

TEST(PushSummary, NamesEachCheckThatIsNotOkWithItsFirstLine) {
  const CheckTable t = tableOf({{record("web", 0, "fine\n"), "web.ini"},
                                {record("disk \"root\"", 1, "91% used\r\nsecond\n"), "disk"},
                                {record("gone", -1, ""), "gone.ini"}});
  // The overall status is 1, not -1: the warning outranks the unknown check, which still keeps its
  // raw -1 in its own entry.
  const PushSummary s = pushSummary(t, "board<1>", "v1.2");
  EXPECT_EQ(s.body,
            "{\"host\":\"board\\u003c1\\u003e\",\"version\":\"v1.2\",\"status\":1,"
            "\"counts\":{\"ok\":1,\"warning\":1,\"critical\":0,\"unknown\":1},\"checks\":["
            "{\"name\":\"disk \\\"root\\\"\",\"file\":\"disk\",\"status\":1,\"output\":\"91% used\"},"
            "{\"name\":\"gone\",\"file\":\"gone.ini\",\"status\":-1,\"output\":\"\"}]}");
}

TEST(PushSummary, WorstStatusOrdersCriticalWarningUnknownOk) {
  struct Case {
    std::vector<std::int32_t> statuses;
    int worst;
  };
  // A status outside 0 to 3 ranks as unknown, so {2, 7, 1} gives 2 where a plain maximum would
  // give 7.
  const Case cases[] = {
      {{}, 0},         {{0, 0}, 0},    {{0, 3}, 3},     {{3, 1}, 1},     {{1, 2, 3}, 2},
      {{7}, 3},        {{-1, 0}, 3},   {{2, 7, 1}, 2},  {{0, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<config, std::string>> checks;
    for (std::int32_t st : c.statuses) checks.emplace_back(record("c" + std::to_string(checks.size()), st, "x"), "f");
    EXPECT_EQ(pushSummary(tableOf(checks), "h", "v").worst, c.worst) << ::testing::PrintToString(c.statuses);
  }
}

}  // namespace
}  // namespace korvo
