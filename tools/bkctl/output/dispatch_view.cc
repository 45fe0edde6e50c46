/*
 * Formats a dispatcher pass report as a table or as one JSON line. Both views first sort the
 * report's node rows and left-out candidates by AddressLess. AddressLess compares tuples of family
 * rank, raw address bytes and, for non-addresses, the text.
 */
#include "tools/bkctl/output/dispatch_view.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <tuple>

#include "tools/bkctl/output/output_format.h"

namespace bk {
namespace cli {
namespace {

// (family rank, bytes) of an address: 0 IPv4, 1 IPv6, 2 not an address.
std::tuple<int, std::array<unsigned char, 16>, std::string> Key(const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return {0, bytes, ""};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return {1, bytes, ""};
  // Non-addresses keep all-zero bytes, so the text alone orders them.
  return {2, bytes, address};
}

void SortForDisplay(PingPassReport* report) {
  // Stable, so rows with equal addresses keep the dispatcher's order.
  std::stable_sort(
      report->nodes.begin(), report->nodes.end(),
      [](const PingNodeRow& a, const PingNodeRow& b) { return AddressLess(a.nodeIP, b.nodeIP); });
  std::stable_sort(
      report->leftOut.begin(), report->leftOut.end(),
      [](const NodeAbsence& a, const NodeAbsence& b) { return AddressLess(a.address, b.address); });
}

}  // namespace

bool AddressLess(const std::string& a, const std::string& b) { return Key(a) < Key(b); }

// Takes the report by value, so sorting never reorders the caller's copy.
std::string PassTable(PingPassReport report) {
  SortForDisplay(&report);
  std::ostringstream os;
  WritePassReport(os, report);
  if (!report.leftOut.empty()) {
    size_t width = 0;
    for (const NodeAbsence& a : report.leftOut) width = std::max(width, a.address.size());
    os << "left out of pass " << report.pass << ": " << report.leftOut.size()
       << (report.leftOut.size() == 1 ? " candidate\n" : " candidates\n");
    for (const NodeAbsence& a : report.leftOut) {
      os << "  " << a.address << std::string(width - a.address.size() + 2, ' ') << a.reason << "\n";
    }
  }
  os << "\n";
  return os.str();
}

std::string PassJson(PingPassReport report) {
  SortForDisplay(&report);
  Json::Value root(Json::objectValue);
  root["pass"] = Json::UInt64(report.pass);
  root["finished"] = report.finished;
  // The term is left out, rather than written as 0, when none was reported.
  if (report.term != 0) root["term"] = Json::UInt64(report.term);
  Json::Value nodes(Json::arrayValue);
  for (const PingNodeRow& n : report.nodes) {
    Json::Value row(Json::objectValue);
    row["nodeIP"] = n.nodeIP;
    row["registerName"] = n.registerName;
    row["session"] = n.session;
    row["cmdStatus"] = CmdStatusText(n.cmdStatus);
    row["nodeStatus"] = NodeStatusText(n.nodeStatus);
    nodes.append(row);
  }
  root["nodes"] = nodes;
  Json::Value leftOut(Json::arrayValue);
  for (const NodeAbsence& a : report.leftOut) {
    Json::Value row(Json::objectValue);
    row["nodeIP"] = a.address;
    row["reason"] = a.reason;
    leftOut.append(row);
  }
  root["leftOut"] = leftOut;
  return JsonLine(root);
}

}  // namespace cli
}  // namespace bk
