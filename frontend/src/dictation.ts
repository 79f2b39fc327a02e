// Dictation into the chat box: the microphone's audio goes to the Voice service in numbered
// 16-bit chunks, live transcripts come back as "voice:dictation" events, and the box shows the
// text it held before dictation followed by the transcript.

import { useEffect, useRef, useState } from "preact/hooks";
import { navigate } from "./nav";
import { call, errorText, on } from "./runtime";
import { dictationReady } from "./voice";

const BLOCK = 4096;

// One block of float samples at `from` Hz as 16-bit little-endian PCM at `to` Hz, in Base64.
export function encodeBlock(samples: Float32Array, from: number, to: number): string {
  const n = from === to ? samples.length : Math.max(1, Math.round((samples.length * to) / from));
  const bytes = new Uint8Array(n * 2);
  for (let i = 0; i < n; i++) {
    let s: number;
    if (from === to) {
      s = samples[i];
    } else {
      const at = (i * from) / to;
      const j = Math.floor(at);
      const next = samples[Math.min(j + 1, samples.length - 1)];
      s = samples[j] + (next - samples[j]) * (at - j);
    }
    s = Math.max(-1, Math.min(1, s));
    const v = s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
    bytes[2 * i] = v & 0xff;
    bytes[2 * i + 1] = (v >> 8) & 0xff;
  }
  let text = "";
  for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
  return btoa(text);
}

// The text before dictation and the transcript, joined by one space unless it ends in white space.
export function joinDictated(before: string, text: string): string {
  if (!text) return before;
  if (before === "" || /\s$/.test(before)) return before + text;
  return before + " " + text;
}

type Phase = "idle" | "starting" | "recording" | "finishing";

export function useDictation(box: { current: HTMLTextAreaElement | null }, onText: () => void) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState("");
  const s = useRef({
    id: "",
    before: "",
    revision: 0,
    seq: 0,
    sends: Promise.resolve() as Promise<void>,
    failed: null as unknown,
    stop: () => {},
    cancelled: false,
  });

  const show = (text: string) => {
    if (box.current) box.current.value = joinDictated(s.current.before, text);
    onText();
  };

  useEffect(
    () =>
      on("voice:dictation", (e) => {
        if (!e || e.dictationId !== s.current.id || e.revision <= s.current.revision) return;
        s.current.revision = e.revision;
        if (e.error) setError(e.error);
        else show(e.text);
      }),
    [],
  );

  const start = async () => {
    setError("");
    const state = await call("voice.VoiceService", "GetState").catch(() => null);
    if (!dictationReady(state)) {
      navigate({ page: "settings" });
      return;
    }
    const cur = s.current;
    cur.cancelled = false;
    setPhase("starting");
    try {
      const started = await call("voice.VoiceService", "StartDictation", { modelId: state!.selectedModelId });
      Object.assign(cur, { id: started.dictationId, before: box.current?.value ?? "", revision: 0, seq: 0 });
      cur.failed = null;
      cur.sends = Promise.resolve();
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
      const ctx = new AudioContext();
      const source = ctx.createMediaStreamSource(stream);
      const proc = ctx.createScriptProcessor(BLOCK, 1, 1);
      proc.onaudioprocess = (ev) => {
        if (cur.failed) return;
        const pcm = encodeBlock(ev.inputBuffer.getChannelData(0).slice(), ctx.sampleRate, started.sampleRate);
        const sequence = cur.seq++;
        cur.sends = cur.sends.then(() =>
          cur.failed
            ? undefined
            : call("voice.VoiceService", "AppendDictation", { dictationId: cur.id, sequence, pcmBase64: pcm }).then(
                () => undefined,
                (err) => {
                  cur.failed = err;
                  setError(errorText(err));
                },
              ),
        );
      };
      source.connect(proc);
      proc.connect(ctx.destination);
      cur.stop = () => {
        proc.disconnect();
        source.disconnect();
        stream.getTracks().forEach((t) => t.stop());
        void ctx.close();
        cur.stop = () => {};
      };
      if (cur.cancelled) return;
      setPhase("recording");
    } catch (err) {
      setError(errorText(err));
      cur.stop();
      if (cur.id) await call("voice.VoiceService", "CancelDictation", { dictationId: cur.id }).catch(() => {});
      cur.id = "";
      setPhase("idle");
    }
  };

  const finish = async () => {
    const cur = s.current;
    setPhase("finishing");
    cur.stop();
    await cur.sends;
    const id = cur.id;
    try {
      if (cur.failed) throw cur.failed;
      const done = await call("voice.VoiceService", "FinishDictation", { dictationId: id });
      show(done.text);
    } catch (err) {
      await call("voice.VoiceService", "CancelDictation", { dictationId: id }).catch(() => {});
      setError(errorText(err));
    }
    cur.id = "";
    setPhase("idle");
  };

  const cancel = async () => {
    const cur = s.current;
    cur.cancelled = true;
    cur.stop();
    await cur.sends;
    if (cur.id) await call("voice.VoiceService", "CancelDictation", { dictationId: cur.id }).catch(() => {});
    if (box.current) box.current.value = cur.before;
    onText();
    cur.id = "";
    setPhase("idle");
  };

  // Leaving the chat view ends a dictation.
  useEffect(
    () => () => {
      const cur = s.current;
      cur.stop();
      if (cur.id) void call("voice.VoiceService", "CancelDictation", { dictationId: cur.id }).catch(() => {});
    },
    [],
  );

  const toggle = () => {
    if (phase === "idle") void start();
    else if (phase === "recording") void finish();
  };
  // Ctrl/Meta+D toggles; while recording Enter finishes and Escape cancels (also while starting).
  const onKeyDown = (e: KeyboardEvent): boolean => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && !e.repeat && e.key.toLowerCase() === "d") {
      e.preventDefault();
      toggle();
      return true;
    }
    if (phase === "recording" && e.key === "Enter") {
      e.preventDefault();
      void finish();
      return true;
    }
    if ((phase === "recording" || phase === "starting") && e.key === "Escape") {
      e.preventDefault();
      void cancel();
      return true;
    }
    return false;
  };
  return { phase, error, toggle, onKeyDown };
}
