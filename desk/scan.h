// Telling a scanner from a person at the keyboard. A keyboard-wedge
// scanner types the code's characters a few milliseconds apart and ends
// with Enter; a person needs far longer between two keys. So the keys
// since the last pause, when each came within `gapMs` of the one before
// and Enter followed as fast, are one scan: one event that means "this
// code", whatever had the focus. An optional prefix and suffix (scanners
// can be set to send them) are taken off, and a run without the prefix is
// no scan when one is set.
#pragma once

#include <QString>

#include <optional>

namespace desk {

struct ScanSettings {
    int gapMs = 50;  // the longest pause between two keys of one scan
    QString prefix;
    QString suffix;
};

class ScanReader {
public:
    explicit ScanReader(ScanSettings settings = {}) : settings_(std::move(settings)) {}

    const ScanSettings& settings() const { return settings_; }

    // A key that types `text`, at `ms` on a steady clock.
    void typed(const QString& text, qint64 ms);
    // Any other key (Backspace, an arrow, Tab) ends a run.
    void interrupted() { run_.clear(); }
    // Enter at `ms`: the scanned code (prefix and suffix taken off) when
    // the keys before it were a scan; nothing when a person typed them.
    std::optional<QString> enter(qint64 ms);
    // Whether keys are arriving at a scanner's pace right now: a run of
    // one key or more whose last key came within the gap of `ms`.
    bool scanning(qint64 ms) const { return !run_.isEmpty() && ms - last_ <= settings_.gapMs; }

private:
    ScanSettings settings_;
    QString run_;
    qint64 last_ = 0;
};

}  // namespace desk
