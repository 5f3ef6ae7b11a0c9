/*
 * Implements the recognition tests' helpers. ModelDir builds a temporary tree holding the three
 * model places and copies shared fixtures into it. RecordingSink stores emitted events under a
 * mutex and wakes waiters through a condition variable. LocalServer serves httplib routes on a
 * free loopback port from its own thread. Speak pads synthesised speech with a second of silence
 * on each side, and WordErrorRate scores a transcript by counting word edits with a two-row
 * dynamic program.
 */
#include "support/speech.h"
#include "transcription/recognition_test_util.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

extern char** environ;

namespace velto::transcription::testutil {
namespace fs = std::filesystem;

// All three places are created up front, so places() never names a directory that does not exist
// yet.
ModelDir::ModelDir() {
  fs::create_directories(user_dir());
  fs::create_directories(resources_dir());
  fs::create_directories(exe_models_dir());
}

ModelPlaces ModelDir::places() const {
  ModelPlaces p;
  p.user_dir = user_dir();
  p.others = {resources_dir(), exe_models_dir()};
  return p;
}

fs::path ModelDir::Install(const std::string& fixture, const std::string& name, fs::path dir) const {
  if (dir.empty()) dir = user_dir();
  fs::create_directories(dir);
  const fs::path dest = dir / ModelFileName(name);
  // Overwriting lets a test install the same model name twice, the second copy replacing the
  // first.
  fs::copy_file(velto::testing::SharedFixture("whisper/" + fixture), dest,
                fs::copy_options::overwrite_existing);
  // Sets the mode to exactly owner read and write, whatever mode the fixture file had.
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
  return dest;
}

fs::path ModelDir::InstallVad() const { return Install(kVadFixture, std::string(kVadModelName)); }

void RecordingSink::Emit(std::string_view name, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  // Notified after the lock is released, so a woken WaitFor can take the lock at once.
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::All() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Json> RecordingSink::Named(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::vector<std::string> RecordingSink::Names() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

void RecordingSink::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool RecordingSink::WaitFor(const std::string& name, size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // The predicate recounts every event of that name on each wake-up. It returns false only when
  // the deadline passes first; a count of 0 holds at once.
  return cv_.wait_for(lock, deadline, [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const RecordedEvent& e) {
             return e.name == name;
           })) >= count;
  });
}

LocalServer::LocalServer(const std::function<void(httplib::Server&)>& routes) {
  // Routes are registered before binding, and wait_until_ready below means base() is usable as
  // soon as the constructor returns.
  routes(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  server_.wait_until_ready();
}

LocalServer::~LocalServer() {
  // stop() makes listen_after_bind return on the server thread, so the join cannot hang.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<float> Tone(double seconds) {
  const auto n = static_cast<size_t>(seconds * 16000);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    // 50 ms of silence before every 200 ms of tone, like syllables: a steady tone is taken for
    // hum and never reaches the recogniser without the voice-activity model.
    if (i % 4000 < 800) continue;
    // The period is 4000 samples (250 ms) and the first 800 of each (50 ms) stay zero. For
    // example, samples 4000 to 4799 are silent and 4800 to 7999 carry tone.
    out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return out;
}

namespace {

std::vector<std::string> WordList(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    // Letters, digits and apostrophes are kept lower-cased, and anything else ends a word. The
    // appended space flushes the last word, so "Don't stop." gives "don't" and "stop".
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace

std::vector<float> Speak(const fs::path& dir, const std::string& text) {
  std::vector<float> spoken = velto::testing::SpeakSamples(text, dir);
  // A failed synthesis comes back unpadded and empty, so callers' size checks catch it instead of
  // seeing two seconds of silence.
  if (spoken.empty()) return spoken;
  std::vector<float> samples(16000, 0.0f);
  samples.insert(samples.end(), spoken.begin(), spoken.end());
  samples.insert(samples.end(), 16000, 0.0f);
  return samples;
}

double WordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = WordList(reference);
  const auto hyp = WordList(hypothesis);
  // With an empty reference the rate is 0 for an empty hypothesis and 1 for anything else.
  // Otherwise it can exceed 1 when the hypothesis adds words.
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t sub = prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
      // prev holds the distances for the first i-1 reference words. Reference "a b c" against "a
      // c" needs one deletion, giving 1/3.
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[hyp.size()]) / static_cast<double>(ref.size());
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // pred is polled every 5 ms, and false is returned only once the deadline has passed with pred
    // still false.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::transcription::testutil
