// Telling a scanner from a person (see scan.h).
#include "desk/scan.h"

namespace desk {

void ScanReader::typed(const QString& text, qint64 ms)
{
    // A key more than gapMs after the one before starts a new run: with the gap at 50, keys at 0,
    // 30 and 100 ms leave only the last key's text.
    if (run_.isEmpty() || ms - last_ > settings_.gapMs)
        run_.clear();
    run_ += text;
    last_ = ms;
}

std::optional<QString> ScanReader::enter(qint64 ms)
{
    // The pace is judged before the run is taken; the run is emptied either way, so a person's
    // keys never join the next scan.
    const bool fast = scanning(ms);
    QString code = std::exchange(run_, QString());
    if (!fast)
        return std::nullopt;
    if (!settings_.prefix.isEmpty()) {
        if (!code.startsWith(settings_.prefix))
            return std::nullopt;
        code.remove(0, settings_.prefix.size());
    }
    if (!settings_.suffix.isEmpty() && code.endsWith(settings_.suffix))
        code.chop(settings_.suffix.size());
    return code;
}

}  // namespace desk
