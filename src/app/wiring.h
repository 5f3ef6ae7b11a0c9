// App's collaborators on this desktop: the real services behind App's ports (capture,
// recognition, text refinement, X11 hotkeys and paste, permissions).
#pragma once

#include <memory>

#include "app/app.h"
#include "audio/capture_backend.h"
#include "llm/config.h"
#include "permissions/permissions.h"

namespace velto::app {

// Every port on its real service.
AppDeps RealServices();

// Single ports, for hosts that fake the rest (the loopback test bridge).
std::unique_ptr<AudioPort> NewAudioPort(std::shared_ptr<audio::CaptureBackend> backend);  // null: the sound card
std::unique_ptr<RecognitionPort> NewRecognitionPort();
std::unique_ptr<LlmPort> NewLlmPort();
std::unique_ptr<ApplicationsPort> NewApplicationsPort();  // XDG desktop entries and icon themes
std::unique_ptr<HotkeyPort> NewHotkeyPort();  // XGrabKey hotkeys and the XInput2 key recorder
// The XTest paste keystroke, with the XInput2 watch of the user's presses between dictations.
std::unique_ptr<TextInjectorPort> NewTextInjectorPort();
// The microphone status of the permissions: whether `backend` (null: the sound card) has a
// capture source, asked anew at every check.
std::unique_ptr<permissions::MicrophoneProbe> NewMicrophoneProbe(std::shared_ptr<audio::CaptureBackend> backend);
// The same with downloads from elsewhere: speech models from another model hub, the language
// model as `config` says.
std::unique_ptr<RecognitionPort> NewRecognitionPort(std::string model_hub);
std::unique_ptr<LlmPort> NewLlmPort(llm::LlmConfig config);

}  // namespace velto::app
