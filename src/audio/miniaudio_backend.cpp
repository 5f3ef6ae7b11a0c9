// The real capture device: miniaudio's default input device.
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>

#include <string>
#include <string_view>

#include "audio/capture_backend.h"
#include "logging/log.h"

namespace velto::audio {

namespace {

std::string ResultText(ma_result result) {
  std::string text = ma_result_description(result);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void OnLibraryLog(void* /*user*/, ma_uint32 /*level*/, const char* message) {
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  logging::Debug("miniaudio", {{"message", text}});
}

class MiniaudioDevice final : public CaptureDevice {
 public:
  explicit MiniaudioDevice(CaptureDataCallback callback) : callback_(std::move(callback)) {}
  ~MiniaudioDevice() override {
    if (initialised_) ma_device_uninit(&device_);
  }

  ma_result Init(ma_context* context, const CaptureConfig& config) {
    ma_device_config cfg = ma_device_config_init(ma_device_type_capture);
    cfg.capture.format = ma_format_f32;
    cfg.capture.channels = config.channels;
    cfg.sampleRate = config.sample_rate;
    cfg.alsa.noMMap = config.alsa_no_mmap ? MA_TRUE : MA_FALSE;
    // Small periods: what is said reaches the dictation soon, and the stop waits less for it.
    cfg.performanceProfile = ma_performance_profile_low_latency;
    cfg.periodSizeInMilliseconds = 10;
    cfg.dataCallback = &MiniaudioDevice::OnData;
    cfg.pUserData = this;
    bytes_per_frame_ = ma_get_bytes_per_frame(ma_format_f32, config.channels);
    const ma_result result = ma_device_init(context, &cfg, &device_);
    initialised_ = result == MA_SUCCESS;
    return result;
  }

  Status Start() override {
    const ma_result result = ma_device_start(&device_);
    if (result != MA_SUCCESS) return Fail(ResultText(result));
    return Ok();
  }

  void Stop() override { ma_device_stop(&device_); }

 private:
  static void OnData(ma_device* device, void* /*output*/, const void* input, ma_uint32 frames) {
    auto* self = static_cast<MiniaudioDevice*>(device->pUserData);
    const size_t bytes = input ? static_cast<size_t>(frames) * self->bytes_per_frame_ : 0;
    self->callback_(static_cast<const uint8_t*>(input), bytes, frames);
  }

  CaptureDataCallback callback_;
  ma_device device_{};
  ma_uint32 bytes_per_frame_ = 4;
  bool initialised_ = false;
};

class MiniaudioContext final : public CaptureContext {
 public:
  ~MiniaudioContext() override {
    if (initialised_) ma_context_uninit(&context_);
  }

  ma_result Init() {
    const ma_result result = ma_context_init(nullptr, 0, nullptr, &context_);
    initialised_ = result == MA_SUCCESS;
    if (initialised_) {
      ma_log_register_callback(ma_context_get_log(&context_), ma_log_callback_init(&OnLibraryLog, nullptr));
    }
    return result;
  }

  Result<std::unique_ptr<CaptureDevice>> OpenDevice(const CaptureConfig& config,
                                                    CaptureDataCallback callback) override {
    auto device = std::make_unique<MiniaudioDevice>(std::move(callback));
    const ma_result result = device->Init(&context_, config);
    if (result != MA_SUCCESS) return Fail(ResultText(result));
    return std::unique_ptr<CaptureDevice>(std::move(device));
  }

  Result<bool> HasCaptureSource() override {
    // The null back end is what miniaudio falls back to when no audio system answers.
    if (context_.backend == ma_backend_null) return false;
    ma_device_info* capture = nullptr;
    ma_uint32 count = 0;
    const ma_result result = ma_context_get_devices(&context_, nullptr, nullptr, &capture, &count);
    if (result != MA_SUCCESS) return Fail(ResultText(result));
    if (context_.backend != ma_backend_alsa) return count > 0;
    // Without a sound server ALSA also lists its plugins (resamplers, the null device) as
    // capture devices: only a sound card's device counts.
    for (ma_uint32 i = 0; i < count; ++i) {
      const std::string_view id = capture[i].id.alsa;
      if (id.starts_with("hw:") || id.starts_with("plughw:") || id.find("CARD=") != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  ma_context context_{};
  bool initialised_ = false;
};

class MiniaudioBackend final : public CaptureBackend {
 public:
  Result<std::unique_ptr<CaptureContext>> CreateContext() override {
    auto context = std::make_unique<MiniaudioContext>();
    const ma_result result = context->Init();
    if (result != MA_SUCCESS) return Fail(ResultText(result));
    return std::unique_ptr<CaptureContext>(std::move(context));
  }
};

}  // namespace

std::shared_ptr<CaptureBackend> NewMiniaudioBackend() { return std::make_shared<MiniaudioBackend>(); }

Result<bool> CaptureSourcePresent(CaptureBackend& backend) {
  auto context = backend.CreateContext();
  if (!context) return std::unexpected(context.error());
  return (*context)->HasCaptureSource();
}

}  // namespace velto::audio
