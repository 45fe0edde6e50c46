/*
 * Checks GetFunctionName against a table of compiler-style function signatures, each paired with
 * the short name a log record should carry. As the rows show, the name starts after the last blank
 * before the first '(' and ends in an empty '()'. Parameters and a bracketed template suffix are
 * dropped, text without '(' comes back unchanged, and clang's anonymous namespace is spelled as
 * GCC's.
 */
#include "platform/log/function_name.h"

#include <gtest/gtest.h>

namespace {

// One row: the text given to GetFunctionName and the exact name expected back.
struct Case {
  const char* text;
  const char* name;
};

TEST(GetFunctionName, CutsReturnTypeParametersAndTemplateSuffix) {
  // Because the cut is by position and not by parsing, a blank inside template arguments or a star
  // written against the name shows up in the result.
  const Case cases[] = {
      {"static bool UpdateHistoryInfo::ReEncCakey()", "UpdateHistoryInfo::ReEncCakey()"},
      {"void SimpleCmdDispatcher::operator()(BasicCommand*, ResumeStatus, const string&)",
       "SimpleCmdDispatcher::operator()"},
      {"virtual void SimpleCmdDispatcher::ExecuteNow()", "SimpleCmdDispatcher::ExecuteNow()"},
      {"bool CommunicationLayerAPI::SendRequestPersistentResume(const Connection&, const string&, "
       "const Command*, Resume&, int, int) [with Result = BasicCommand; Command = BasicCommand; "
       "Resume = GenerateLUN; std::__cxx11::string = std::__cxx11::basic_string<char>]",
       "CommunicationLayerAPI::SendRequestPersistentResume()"},
      {"void UpdateNode(NodesList&, std::vector<ClusterNodeID>&, std::vector<ClusterNodeID>&, "
       "std::map<ClusterNodeID, NodeCmdStatus, SortByIP>::iterator&)",
       "UpdateNode()"},
      {"no parenthesis here", "no parenthesis here"},
      {"", ""},
      {"(anonymous)", "()"},
      // clang's anonymous namespace reads as GCC's.
      {"void (anonymous namespace)::Probe::Write()", "{anonymous}::Probe::Write()"},
      {"void {anonymous}::Probe::Write()", "{anonymous}::Probe::Write()"},
      {"f(int)", "f()"},
      // A blank inside template arguments before the first '(' cuts there.
      {"void Foo<std::map<int, int> >::Bar(int)", ">::Bar()"},
      // A star against the name stays; one against the type does not.
      {"char *Foo::Get()", "*Foo::Get()"},
      {"char* Foo::Get()", "Foo::Get()"},
  };
  // The input text is streamed with each failure so the failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(GetFunctionName(c.text), c.name) << c.text;
}

}  // namespace
