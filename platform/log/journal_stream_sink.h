// JournalStreamSink: log records on standard error in the form systemd's
// journal reads from a service's output stream: each line starts with "<N>",
// the syslog priority of the record's level (trace and debug 7, info 6,
// warning 4, error 3), so `journalctl -p warning` finds the warnings; no time
// stamp (the journal stamps every line itself). Lines are written whole, one
// write each.
//
// StderrIsJournal tells whether standard error is that stream: systemd names
// it in JOURNAL_STREAM ("<device>:<inode>") for the processes it starts, and
// a child that redirected its standard error no longer matches.
//
// Thread-safe (spdlog's sink mutex). A failed write drops the record; the
// logger's pattern does not apply (the form above is fixed).
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>

namespace bk {
namespace log {

bool StderrIsJournal();
std::shared_ptr<spdlog::sinks::sink> MakeJournalStreamSink();

}  // namespace log
}  // namespace bk
