// Human speech for the dictation tests and benchmarks: long dictations and single sentences
// composed from recordings of read and spontaneous speech with their transcripts (the fixture
// cache's speech/ folder, filled by scripts/fixtures; its NOTICE.md names each recording's source
// and licence). The composition is plain sample copying, the same bytes every time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace velto::testing {

// A stretch of one recording: seconds `start` to `end` of the file `recording` (in the speech
// folder), and the words said in it as a listener would write them (hesitations such as "uh" and
// "um" left out).
struct SpeechClip {
  const char* recording;
  double start;
  double end;
  const char* text;
};

struct SpokenPart {
  SpeechClip clip;
  // Silence after the clip, in seconds; negative: the recording goes on to the next clip, which
  // must start in the same recording, so the pause is the speaker's own.
  double pause_after;
};

struct HumanRecording {
  const char* name;
  const char* description;
  std::vector<SpokenPart> parts;
  // Steady brown noise under the whole recording (a fan, a street), its loudness in dB of full
  // scale (root mean square); 0: none.
  double noise_db = 0;
};

// Dictations of 30 to 90 s: two speakers with ordinary pauses of 0.3-0.8 s, pauses of only
// 0.2-0.3 s, one speaker who hardly pauses (0.1 s), 80-90 s with three speakers; a spontaneous
// speaker who starts loud and goes on softly (three takes joined as recorded, 77 s, and a 29 s
// version); read speech over steady noise; and fast read speech ending in a short phrase after a
// 0.2 s pause.
const std::vector<HumanRecording>& HumanDictations();
// Single sentences of 2 to 5 s from three speakers.
const std::vector<HumanRecording>& HumanSentences();

// The fixture cache's speech folder ($VELTO_FIXTURES/speech); empty when the cache is unknown.
std::filesystem::path HumanSpeechDir();

// A composed recording: 0.3 s of silence, the clips with their pauses, 0.5 s of silence, the
// noise under it all; 16 kHz mono, -1 to 1.
struct ComposedSpeech {
  std::vector<float> samples;
  std::string transcript;   // the clips' texts, in order
  std::size_t speech_end;  // the sample after the last clip (where the last word ends)
};

// Errors: a recording that cannot be read ("reading NAME: ..."), a clip outside its recording.
Result<ComposedSpeech> ComposeSpeech(const HumanRecording& recording,
                                     const std::filesystem::path& dir = HumanSpeechDir());

}  // namespace velto::testing
