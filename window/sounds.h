// The desk's two short sounds: one for a change that was stored, one for
// an action that was refused or could not be stored. A volunteer looking at
// the arriving rower, not at the screen, must hear the difference, so the
// two differ in pitch and length, not only in loudness.
#pragma once

namespace window {

enum class Sound { Done, Refused };

// Plays the sound without waiting for it. Without an audio output it falls
// back to the system bell: once for a refusal, nothing for success, so the
// bell still means "look".
void play(Sound sound);

// Switched off for the rest of the process (tests, `[desk] ton=aus`).
void setSoundsEnabled(bool enabled);

}  // namespace window
