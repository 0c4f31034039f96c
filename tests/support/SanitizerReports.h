#pragma once

#include <QString>
#include <QStringList>

// Sanitizer reports of the programs a test starts. A sanitizer in a child writes to the child's
// stderr, which nobody reads once the child is stopped, so the children of a test program write
// their reports into a folder of the test program's own, and every report found there fails the
// test that was running.
namespace SanitizerReports {

// The exit status a sanitized child is told to use when its sanitizer found an error: outside
// the sysexits range, which tools the tests run use for their own failures (flock's 66).
constexpr int kChildExitCode = 91;

// Points the children's sanitizers at <dir>/report.<program>.<pid>. Called by the test main once
// the private temporary folder exists, before any child starts; this program's own sanitizer has
// read its settings already, so its own reports keep going to stderr.
void install(const QString& dir);

// The folder the children write their reports to; empty when there is none.
QString folder();

// Whether this test program (and so the programs it starts) is built with a sanitizer.
bool sanitized();

// Each report written since the last call: "<program> (pid N): <report text>". A report a child
// is still writing is taken again, in full, once it has grown.
QStringList collect();

} // namespace SanitizerReports
