// Where the speech model stands, kept current for a view: asked when the view mounts, again
// whenever the core says it changed ("speech-model:status": a load ended, a switch, model files
// put in place or taken away; a download's end) and when the window gets the focus back.
import { useCallback, useEffect, useRef, useState } from "react";
import { GetSpeechModelStatus } from "./bindings/app";
import { On } from "./bridge";
import type { SpeechModelStatus } from "./models";

// How the files of the model folder are named.
export const MODEL_FILE_PATTERN = "ggml-<name>.bin";

// Whether dictation has, or is about to have, a speech model.
export const hasSpeechModel = (s: SpeechModelStatus) => s.state === "loaded" || s.state === "loading";

// `status` is null until the first answer; `failed` tells that the core could not be asked.
export function useSpeechModelStatus() {
  const [status, setStatus] = useState<SpeechModelStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const alive = useRef(true);
  // Answers can overtake one another: only the last question's answer is kept.
  const asked = useRef(0);

  const refresh = useCallback(async () => {
    const n = ++asked.current;
    try {
      const s = await GetSpeechModelStatus();
      if (!alive.current || n !== asked.current) return;
      setStatus(s);
      setFailed(false);
    } catch (err) {
      console.error("Failed to check the speech model:", err);
      if (alive.current && n === asked.current) setFailed(true);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    // The event's own record may be older than one sent meanwhile from another thread of the
    // core: the status is asked again.
    const offs = ["speech-model:status", "model-switched", "model-download-complete"].map((name) =>
      On(name, () => void refresh()),
    );
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    return () => {
      alive.current = false;
      offs.forEach((off) => off());
      window.removeEventListener("focus", onFocus);
    };
  }, [refresh]);

  return { status, failed, refresh };
}
