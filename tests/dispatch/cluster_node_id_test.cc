/*
 * Tests the node record type used by the dispatcher: its defaults and copying, its one-line
 * printed form with the session masked, the IP-only ordering of SortByIP, the IP-keyed NodesList
 * set, and the numbering and names of the NodeCmdStatus values. Print and Node are helpers shared
 * by the tests: Node fills only the three fields the printing and ordering cases look at, and
 * Print goes through operator<<, as logging does.
 */
#include "dispatch/cluster_node_id.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/log/safe_output.h"

namespace {

std::string Print(const ClusterNodeID& node) {
  std::ostringstream os;
  os << node;
  return os.str();
}

ClusterNodeID Node(const std::string& ip, const std::string& session = "",
                   const std::string& name = "") {
  ClusterNodeID n;
  n.nodeIP = ip;
  n.upSessionID = session;
  n.registerName = name;
  return n;
}

// extraValue1 is the only field whose default is not zero or empty, so it is checked on its own.
// Every field is then set to a distinct value, so a copy that dropped or swapped any one of them
// would fail.
TEST(ClusterNodeID, DefaultsAndCopyCarryAllFifteenFields) {
  ClusterNodeID d;
  EXPECT_EQ(d.extraValue1, 4);
  EXPECT_EQ(d.extraValue2, 0);
  EXPECT_EQ(d.extraValue3, 0);
  EXPECT_EQ(d.extraValue4, 0);
  for (const std::string* s :
       {&d.nodeIP, &d.upSessionID, &d.extraText1, &d.managementIP, &d.extraText2, &d.extraText3,
        &d.extraText4, &d.extraText5, &d.extraText6, &d.extraText7, &d.registerName}) {
    EXPECT_TRUE(s->empty());
  }

  ClusterNodeID full;
  full.nodeIP = "a";
  full.upSessionID = "b";
  full.extraText1 = "c";
  full.managementIP = "d";
  full.extraText2 = "e";
  full.extraText3 = "f";
  full.extraText4 = "g";
  full.extraText5 = "h";
  full.extraValue1 = 11;
  full.extraText6 = "i";
  full.extraValue2 = 12;
  full.extraText7 = "j";
  full.extraValue3 = 13;
  full.registerName = "k";
  full.extraValue4 = 14;
  ClusterNodeID copy(full);
  EXPECT_EQ(
      std::vector<std::string>({copy.nodeIP, copy.upSessionID, copy.extraText1, copy.managementIP,
                                copy.extraText2, copy.extraText3, copy.extraText4, copy.extraText5,
                                copy.extraText6, copy.extraText7, copy.registerName}),
      std::vector<std::string>({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}));
  EXPECT_EQ(std::vector<int64_t>(
                {copy.extraValue1, copy.extraValue2, copy.extraValue3, copy.extraValue4}),
            std::vector<int64_t>({11, 12, 13, 14}));
}

TEST(ClusterNodeID, PrintsRegisterNameIpAndMaskedSessionOnly) {
  // Even an empty session goes through the mask, so the expected text is built with the same
  // GetSafeOutputString call and not written out as a literal.
  EXPECT_EQ(Print(ClusterNodeID()),
            "registerName:,nodeIP = , upSessionID = " + GetSafeOutputString("", '*', 8));
  const std::string session = "s3cr3t-session-42";
  const std::string text = Print(Node("10.1.1.5", session, "nodeA"));
  EXPECT_EQ(text, "registerName:nodeA,nodeIP = 10.1.1.5, upSessionID = " +
                      GetSafeOutputString(session, '*', 8));
  // The raw session must not appear anywhere in the text, and the record must print as one line.
  EXPECT_EQ(text.find(session), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(SortByIP, OrdersByNodeIpTextAlone) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"10.0.0.10", "10.0.0.9", true},  // textual, not numeric
      {"192.168.0.10", "192.168.0.2", true},
      {"192.168.0.2", "192.168.0.10", false},
      {"10.0.0.1", "10.0.0.12", true},  // a prefix sorts first
      {"10.0.0.12", "10.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", false},
      {"", "0", true},
      {"\x7f", "\x80", true},  // bytes compare as unsigned
  };
  SortByIP less;
  for (const Case& c : cases) {
    // The two sides always differ in session and name, so only the IP can decide the result.
    EXPECT_EQ(less(Node(c.a, "x", "y"), Node(c.b, "z", "w")), c.less) << c.a << " < " << c.b;
  }
}

TEST(NodesList, OneRecordPerIpWhateverTheOtherFields) {
  NodesList nodes;
  nodes.insert(Node("10.0.0.1", "s1", "first"));
  // A second insert with the same IP is refused (second is false), and the first record is kept
  // unchanged.
  EXPECT_FALSE(nodes.insert(Node("10.0.0.1", "s2", "second")).second);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes.begin()->upSessionID, "s1");
  // A lookup with nothing but the IP finds the full record.
  auto it = nodes.find(Node("10.0.0.1"));
  ASSERT_NE(it, nodes.end());
  EXPECT_EQ(it->registerName, "first");
}

TEST(NodeCmdStatus, DefaultsAndStatusTexts) {
  NodeCmdStatus s;
  EXPECT_EQ(s.cmdStatus, NodeCmdStatus::CMD_NOT_SENT);
  EXPECT_EQ(s.nodeStatus, NodeCmdStatus::NODE_REGULAR);
  EXPECT_TRUE(s.latestUpSessionID.empty());

  const std::vector<std::string> cmdTexts = {
      "CMD_NOT_SENT",    "CMD_WAITING_FOR_RESPONSE", "CMD_RECIEVED_RESPONSE",
      "CMD_SEND_FAILED", "CMD_RESPOND_TIMEOUT",      "CMD_RESPOND_MISMATCH",
      "CMD_MAX"};
  // Values 0 to 6 map to their names in declaration order. Anything outside that range gives
  // "unknown" and does not index past the table.
  for (int v = 0; v < 7; ++v) EXPECT_EQ(CmdStatusText(v), cmdTexts[v]);
  for (int v : {7, -1, 1000}) EXPECT_STREQ(CmdStatusText(v), "unknown");

  const std::vector<std::string> nodeTexts = {"NODE_REGULAR", "NODE_REMOVED",
                                              "NODE_CHANGED_UPSESSION_ID", "NODE_MAX"};
  for (int v = 0; v < 4; ++v) EXPECT_EQ(NodeStatusText(v), nodeTexts[v]);
  for (int v : {4, -1}) EXPECT_STREQ(NodeStatusText(v), "unknown");

  // The "finished the pass" test of the dispatcher relies on this order.
  EXPECT_LT(NodeCmdStatus::CMD_WAITING_FOR_RESPONSE, NodeCmdStatus::CMD_RECIEVED_RESPONSE);
  // The numeric value is pinned as well as the order.
  EXPECT_EQ(NodeCmdStatus::CMD_RESPOND_MISMATCH, 5);
}

}  // namespace
