// The link emulator's rules as its command line gives them, and its
// counters as its stats file carries them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testbed/linkemu/LinkRules.h"

namespace {

using linkemu::LinkRules;
using linkemu::Rules;

// ---- rules ----------------------------------------------------------------

struct RuleCase {
    const char* label;
    std::vector<std::string> rules;
    const char* error;  // part of the error text; nullptr when taken
    // It is compared only when the rules are taken; refused cases leave it at its default.
    LinkRules expected;
};

// LinkRules holds the ab direction first and ba second, as the one-way cases show; a rule without
// a prefix sets both.
LinkRules both(Rules r)
{
    return {r, r};
}

// This lets gtest print a case by its label when a check fails.
std::ostream& operator<<(std::ostream& out, const RuleCase& c)
{
    return out << c.label;
}

class RuleParse : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleParse, TakesOrRefuses)
{
    const RuleCase& c = GetParam();
    LinkRules rules;
    std::string error;
    // Rules apply in order and stop at the first refusal, so later rules in a refused case are
    // never tried.
    for (const std::string& r : c.rules) {
        error = linkemu::applyRule(rules, r);
        if (!error.empty()) {
            break;
        }
    }
    if (c.error == nullptr) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(rules, c.expected);
    } else {
        // Only a fragment of the error text is checked, and it may sit anywhere in the message.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A refused rule leaves what came before it.
        LinkRules before;
        for (const std::string& r : c.rules) {
            if (!linkemu::applyRule(before, r).empty()) {
                break;
            }
        }
        EXPECT_EQ(rules, before);
    }
}

// It starts from default Rules and lets a captureless lambda set the fields a case expects, so
// each expectation names only what its rule changes.
Rules with(void (*set)(Rules&))
{
    Rules r;
    set(r);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleParse,
    ::testing::Values(
        RuleCase{"loss_both", {"loss=5"}, nullptr, both(with([](Rules& r) { r.lossPercent = 5; }))},
        RuleCase{"loss_fraction_one_way", {"ab:loss=0.5"}, nullptr, {with([](Rules& r) { r.lossPercent = 0.5; }), {}}},
        RuleCase{"duplicate_back", {"ba:duplicate=1"}, nullptr, {{}, with([](Rules& r) { r.duplicatePercent = 1; })}},
        RuleCase{"burst", {"burst=3@2"}, nullptr, both(with([](Rules& r) {
                     // burst=L@P gives a length of 3 and a chance of 2 percent. Both parts are
                     // required, and the length must be a whole number above zero.
                     r.burstLength = 3;
                     r.burstPercent = 2;
                 }))},
        RuleCase{"reorder_default_hold", {"reorder=10"}, nullptr, both(with([](Rules& r) { r.reorderPercent = 10; }))},
        RuleCase{"reorder_hold", {"reorder=10@3.5"}, nullptr, both(with([](Rules& r) {
                     r.reorderPercent = 10;
                     r.reorderHoldUs = 3500;
                 }))},
        RuleCase{"delay", {"delay=5"}, nullptr, both(with([](Rules& r) { r.delayUs = 5000; }))},
        RuleCase{"delay_jitter", {"delay=5+-2"}, nullptr, both(with([](Rules& r) {
                     r.delayUs = 5000;
                     r.jitterUs = 2000;
                 }))},
        RuleCase{"later_rule_wins", {"loss=5", "ab:loss=1"}, nullptr,
                 {with([](Rules& r) { r.lossPercent = 1; }), with([](Rules& r) { r.lossPercent = 5; })}},
        RuleCase{"over_100", {"loss=101"}, "percentage", {}},
        RuleCase{"negative", {"duplicate=-1"}, "percentage", {}},
        RuleCase{"trailing_text", {"loss=5%"}, "percentage", {}},
        RuleCase{"empty_value", {"loss="}, "percentage", {}},
        RuleCase{"burst_without_chance", {"burst=3"}, "burst", {}},
        RuleCase{"burst_of_zero", {"burst=0@5"}, "burst", {}},
        RuleCase{"burst_fractional", {"burst=2.5@5"}, "burst", {}},
        RuleCase{"reorder_bad_hold", {"reorder=5@"}, "reorder", {}},
        RuleCase{"delay_bad_jitter", {"delay=5+-x"}, "delay", {}},
        RuleCase{"unknown_key", {"corrupt=1"}, "unknown rule", {}},
        RuleCase{"unknown_direction", {"xy:loss=1"}, "unknown rule", {}},
        RuleCase{"no_value", {"loss"}, "key=value", {}},
        RuleCase{"refused_keeps_earlier", {"loss=5", "ab:delay=x"}, "delay", {}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.label); });

TEST(LinkCounters, FormatReadsBack)
{
    // Each counter gets a distinct value in declaration order, so swapping two fields in either
    // format or parse would show.
    const linkemu::Counters c{1, 2, 3, 4, 5, 6, 7};
    // The counters are formatted and then parsed, so both ends must agree on the text layout.
    const auto back = linkemu::parseCounters(linkemu::formatCounters(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seen, 1u);
    EXPECT_EQ(back->forwarded, 2u);
    EXPECT_EQ(back->dropped, 3u);
    EXPECT_EQ(back->duplicated, 4u);
    EXPECT_EQ(back->reordered, 5u);
    EXPECT_EQ(back->delayed, 6u);
    EXPECT_EQ(back->errors, 7u);
    // Text carrying only some of the counters is refused.
    EXPECT_FALSE(linkemu::parseCounters("seen=1 forwarded=2"));
}

}  // namespace
