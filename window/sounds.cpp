// The desk's sounds (see sounds.h), made as tiny WAV files at first use so
// that nothing beside the executable has to be shipped. Qt Multimedia plays
// them where it is built; on Windows the system's own sound call does.
#include "window/sounds.h"

#include <QApplication>

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>

#include <cmath>
#endif

#ifdef CHECKIN_SOUNDS
#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QStandardPaths>
#include <QUrl>

#include <cmath>
#include <memory>
#endif

namespace window {

namespace {

bool enabled = true;

#if defined(CHECKIN_SOUNDS) || defined(_WIN32)

// A mono 16-bit WAV of the given tones, each with a short fade in and out
// so that it clicks neither at its start nor at its end.
QByteArray wav(std::initializer_list<std::pair<double, int>> tones)
{
    constexpr int rate = 22050;
    QByteArray samples;
    for (const auto& [hertz, ms] : tones) {
        const int n = rate * ms / 1000;
        const int fade = rate / 200;
        for (int i = 0; i < n; ++i) {
            double amp = 0.35;
            if (i < fade)
                amp *= double(i) / fade;
            if (n - i < fade)
                amp *= double(n - i) / fade;
            const auto s = static_cast<qint16>(amp * 32767 * std::sin(2 * 3.14159265358979323846 * hertz * i / rate));
            samples.append(char(s & 0xff)).append(char((s >> 8) & 0xff));
        }
    }
    auto le32 = [](quint32 v) {
        return QByteArray{1, char(v & 0xff)} + char((v >> 8) & 0xff) + char((v >> 16) & 0xff) + char(v >> 24);
    };
    auto le16 = [](quint16 v) { return QByteArray{1, char(v & 0xff)} + char(v >> 8); };
    QByteArray out = "RIFF" + le32(36 + samples.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                     le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" + le32(samples.size());
    return out + samples;
}

// Rising and bright for done, low and longer for refused.
QByteArray doneWav() { return wav({{880, 70}, {1320, 110}}); }
QByteArray refusedWav() { return wav({{220, 160}, {196, 220}}); }
#endif

#ifdef CHECKIN_SOUNDS

struct Effects {
    QSoundEffect done, refused;
    bool ok = false;
};

Effects* effects()
{
    static std::unique_ptr<Effects> e = [] {
        auto made = std::make_unique<Effects>();
        if (QMediaDevices::audioOutputs().isEmpty())
            return made;
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (dir.isEmpty() || !QDir().mkpath(dir))
            return made;
        auto write = [&](const QString& name, const QByteArray& data, QSoundEffect& effect) {
            QFile f(dir + u'/' + name);
            if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
                return false;
            effect.setSource(QUrl::fromLocalFile(f.fileName()));
            return true;
        };
        made->ok = write(QStringLiteral("gespeichert.wav"), doneWav(), made->done) &&
                   write(QStringLiteral("abgelehnt.wav"), refusedWav(), made->refused);
        return made;
    }();
    return e.get();
}
#endif

}  // namespace

void setSoundsEnabled(bool on)
{
    enabled = on;
}

void play(Sound sound)
{
    if (!enabled)
        return;
#ifdef CHECKIN_SOUNDS
    Effects* e = effects();
    QSoundEffect* effect = !e || !e->ok ? nullptr : sound == Sound::Done ? &e->done : &e->refused;
    if (effect && effect->status() != QSoundEffect::Error) {
        effect->play();
        return;
    }
#elif defined(_WIN32)
    // Played from memory without waiting; the data must outlive the sound,
    // and a new one cuts the last one short, as a new scan should.
    static const QByteArray done = doneWav(), refused = refusedWav();
    const QByteArray& data = sound == Sound::Done ? done : refused;
    if (::PlaySoundW(reinterpret_cast<LPCWSTR>(data.constData()), nullptr, SND_MEMORY | SND_ASYNC | SND_NODEFAULT))
        return;
#endif
    if (sound == Sound::Refused)
        QApplication::beep();
}

}  // namespace window
