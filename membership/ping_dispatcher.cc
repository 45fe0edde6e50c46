/*
 * Runs the ping cycle on top of SimpleCmdDispatcher and turns each pass into one report. Start
 * takes the source's initial node set and runs the first pass. Each ExecuteNow closes the previous
 * pass's report if it is still open and numbers the new pass, and each GetNodes takes the source's
 * latest set together with its absences. The report goes out from HandleFinishAllCmds, from the
 * next ExecuteNow or from Flush, always through ReportLocked under nodeMapMutex. Run counts itself
 * in running_ under runMu_ so that Stop can wait for it to return.
 */
#include "membership/ping_dispatcher.h"

#include <algorithm>
#include <iomanip>
#include <utility>

#include "platform/comm/layer_thread.h"
#include "platform/log/safe_output.h"
#include "support/log.h"

namespace bk {

namespace {
const char kModule[] = "PingDispatcher";
}  // namespace

void WritePassReport(std::ostream& os, const PingPassReport& report) {
  const char* headers[] = {"NODE", "REGISTER NAME", "SESSION", "CMD STATUS", "NODE STATUS"};
  std::vector<std::vector<std::string>> rows;
  for (const PingNodeRow& n : report.nodes) {
    rows.push_back({n.nodeIP, n.registerName, n.session, CmdStatusText(n.cmdStatus),
                    NodeStatusText(n.nodeStatus)});
  }
  size_t width[5];
  for (int c = 0; c < 5; ++c) {
    width[c] = std::char_traits<char>::length(headers[c]);
    for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    os << " ";
    for (int c = 0; c < 5; ++c) {
      // The last column gets width 0 and no trailing space, so lines end without padding.
      os << ' ' << std::left << std::setw(static_cast<int>(c < 4 ? width[c] : 0)) << cells[c];
      if (c < 4) os << ' ';
    }
    os << '\n';
  };
  os << "pass " << report.pass;
  // Term 0 means no election, so no term is printed.
  if (report.term != 0) os << " (term " << report.term << ")";
  os << ": " << report.nodes.size() << (report.nodes.size() == 1 ? " node\n" : " nodes\n");
  line({headers[0], headers[1], headers[2], headers[3], headers[4]});
  for (const auto& r : rows) line(r);
  if (report.finished) {
    os << "pass " << report.pass << " finished: every node answered, failed or timed out\n";
  } else {
    os << "pass " << report.pass << " did not finish\n";
  }
}

// ownedSource_ is declared before membership_, so get() already sees the constructed source.
PingDispatcher::PingDispatcher(NodeMembership* membership, ReportSink sink)
    : ownedSource_(std::make_unique<IdentifyMembershipSource>(membership)),
      membership_(ownedSource_.get()),
      sink_(std::move(sink)) {}

PingDispatcher::PingDispatcher(MembershipSource* source, ReportSink sink)
    : membership_(source), sink_(std::move(sink)) {}

PingDispatcher::~PingDispatcher() = default;

// maxPasses_ is stored before Run, so the first Run already applies the limit.
void PingDispatcher::Start(int periodMs, int timeoutMs, uint64_t maxPasses) {
  maxPasses_ = maxPasses;
  NodesList nodes = membership_->Initial();
  Init(nodes, kNodeAgentService, periodMs, timeoutMs, true);
  Run();
}

void PingDispatcher::Stop() {
  SimpleCmdDispatcher::Stop();
  std::unique_lock<std::mutex> lock(runMu_);
  stopped_ = true;
  // stopped_ is set first, so no new Run is counted while this one waits.
  if (OnLayerThread()) {
    // A hook or resume: the pass under way may be this thread's own.
    BK_LOG(4, kModule, 0) << "Stop called on a communication layer thread; the cycle ends "
                             "without waiting for the pass under way";
    return;
  }
  runIdle_.wait(lock, [this] { return running_ == 0; });
}

void PingDispatcher::Flush() {
  // Same lock as the finish path, so a pass is never reported twice.
  boost::lock_guard<boost::mutex> lock(nodeMapMutex);
  if (pass_ > 0 && !reported_) ReportLocked(false);
}

void PingDispatcher::Run() {
  const uint64_t max = maxPasses_;
  // passesStarted_ grows in ExecuteNow. With maxPasses 3, once three passes have started every
  // later Run returns here.
  if (max != 0 && passesStarted_ >= max) return;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    // The check and the count share runMu_, so either Stop waits for this Run or this Run sees
    // stopped_.
    if (stopped_) return;
    ++running_;
  }
  struct Done {
    PingDispatcher* self;
    // The count drops and waiters wake even when the base Run exits by an exception.
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(self->runMu_);
        --self->running_;
      }
      self->runIdle_.notify_all();
    }
  } done{this};
  SimpleCmdDispatcher::Run();
}

void PingDispatcher::ExecuteNow() {
  {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    // A pass that never finished is reported as it stands when the next
    // begins; its finish, should it come before this pass has sent, is no
    // longer reported (the base clears finishReported once it has sent).
    if (pass_ > 0 && !reported_) ReportLocked(false);
    ++pass_;
    reported_ = false;
    finishReported = true;
  }
  // Atomic, so it is counted outside nodeMapMutex.
  ++passesStarted_;
  SimpleCmdDispatcher::ExecuteNow();
}

NodesList PingDispatcher::GetNodes() {
  std::vector<NodeAbsence> absent;
  // The absences are kept so that this pass's report can list them. ReportLocked may read them on
  // another thread, hence absentMu_.
  NodesList nodes = membership_->Latest(&absent);
  {
    std::lock_guard<std::mutex> lock(absentMu_);
    absent_ = std::move(absent);
  }
  return nodes;
}

// Only the command code is set here.
void PingDispatcher::BuildCmd(BasicCommand* cmd) { cmd->set_commandcode(kNodeAgentPing); }

// Only counted here; the table's statuses come from nodeMap.
void PingDispatcher::HandleReply(ClusterNodeID& /*node*/, GenericReply* /*reply*/) { ++replies_; }

void PingDispatcher::HandleTimeOutResponse(const ClusterNodeID& /*node*/) { ++timeOuts_; }

void PingDispatcher::HandleFinishAllCmds() {
  // pass_ 0 means no pass has started yet. reported_ true means Flush or the next pass already
  // reported it.
  if (pass_ == 0 || reported_) return;
  BK_LOG(2, kModule, 0) << "pass " << pass_ << " finished";
  ReportLocked(true);
}

void PingDispatcher::ReportLocked(bool finished) {
  // Set even without a sink, so later calls see the pass as done.
  reported_ = true;
  if (!sink_) return;
  PingPassReport report;
  report.pass = pass_;
  report.finished = finished;
  report.term = PassTerm();
  report.nodes.reserve(nodeMap.size());
  for (const NodeMap::value_type& entry : nodeMap) {
    PingNodeRow row;
    row.nodeIP = entry.first.nodeIP;
    row.registerName = entry.first.registerName;
    row.session = GetSafeOutputString(entry.first.upSessionID, '*', 8);
    row.cmdStatus = entry.second.cmdStatus;
    row.nodeStatus = entry.second.nodeStatus;
    report.nodes.push_back(std::move(row));
  }
  {
    std::lock_guard<std::mutex> lock(absentMu_);
    // absentMu_ is taken inside nodeMapMutex here. GetNodes takes it alone, so the two locks never
    // wait on each other in opposite orders.
    report.leftOut = absent_;
  }
  sink_(report);
}

}  // namespace bk
