// A stand-in for the language-model server, for fault cases. It takes the server's command
// line, reads what to do from ./fake.json in its working directory, records its arguments in
// ./fake-args.json, each completion request in ./last-request.json and the number of health
// probes in ./health-count.
//
// fake.json members (all optional):
//   "exit_code": n          exit at once with status n
//   "health_503": n         answer /health with 503 this many times before 200
//   "never_ready": true     answer /health with 503 forever
//   "status": n             status of /completion answers (200)
//   "status_first": n       status of the first /completion answer only
//   "delay_ms": n           wait before answering /completion
//   "body": "..."           raw /completion body instead of a JSON answer
//   "cut": true             announce a longer body than is sent, then close
//   "content": "..."        the answer's content ("Hello there.")
//   "stop_type": "..."      the answer's stop_type ("eos")
//   "help": "..."           what --help prints (a release build's options, with --mlock); each
//                           --help adds one to ./help-count and starts no server
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json ReadConfig() {
  std::ifstream in("fake.json");
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

void WriteFile(const char* name, const std::string& text) {
  std::ofstream out(std::string(name) + ".tmp");
  out << text;
  out.close();
  std::rename((std::string(name) + ".tmp").c_str(), name);
}

}  // namespace

int main(int argc, char** argv) {
  json config = ReadConfig();
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::ifstream count_in("help-count");
    int count = 0;
    count_in >> count;
    WriteFile("help-count", std::to_string(count + 1));
    std::fputs(config.value("help",
                            "-m,    --model FNAME                    model path\n"
                            "--mlock                                 force system to keep model in RAM\n"
                            "--no-mmap                               do not memory-map model\n")
                   .c_str(),
               stdout);
    return 0;
  }
  json args = json::array();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  WriteFile("fake-args.json", json{{"pid", static_cast<int>(getpid())}, {"args", args}}.dump());
  std::fprintf(stderr, "fake server starting on port %d\nsecond line\n", port);
  std::fflush(stderr);
  if (config.contains("exit_code")) return config["exit_code"].get<int>();

  httplib::Server server;
  std::atomic<int> health_calls{0};
  std::atomic<int> completions{0};
  const int health_503 = config.value("health_503", 0);
  const bool never_ready = config.value("never_ready", false);

  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    int n = health_calls++;
    WriteFile("health-count", std::to_string(n + 1));
    if (never_ready || n < health_503) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });

  server.Post("/completion", [&](const httplib::Request& req, httplib::Response& res) {
    int n = completions++;
    WriteFile("last-request.json", req.body);
    if (int delay = config.value("delay_ms", 0); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    int status = config.value("status", 200);
    if (n == 0 && config.contains("status_first")) status = config["status_first"].get<int>();
    res.status = status;
    if (status != 200) {
      res.set_content(R"({"error":"busy"})", "application/json");
      return;
    }
    if (config.contains("body")) {
      res.set_content(config["body"].get<std::string>(), "application/json");
      return;
    }
    json answer = {
        {"content", config.value("content", std::string("Hello there."))},
        {"stop_type", config.value("stop_type", std::string("eos"))},
        {"truncated", false},
        {"tokens_evaluated", 42},
        {"tokens_cached", 7},
        {"timings",
         {{"prompt_ms", 12.5}, {"predicted_ms", 30.25}, {"prompt_per_second", 800.0}, {"predicted_per_second", 99.5}}},
    };
    std::string text = answer.dump();
    if (config.value("cut", false)) {
      res.set_content_provider(text.size() + 100, "application/json",
                               [text](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(text.data(), text.size() / 2);
                                 return false;  // closes the connection early
                               });
      return;
    }
    res.set_content(text, "application/json");
  });

  server.listen("127.0.0.1", port);
  return 0;
}
