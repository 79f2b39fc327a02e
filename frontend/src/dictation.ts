// Dictation into the chat box: the microphone's audio goes to the Voice service in numbered
// 16-bit chunks, live transcripts come back as "voice:dictation" events, and the box shows the
// text it held before dictation followed by the transcript.

import { useEffect, useRef, useState } from "preact/hooks";
import type { voice } from "./generated/api";
import { navigate } from "./nav";
import { useEvent } from "./page";
import { call, errorText } from "./runtime";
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

// Chromium hands the page the microphone track's own frames (a MediaStreamTrackProcessor): they
// come at the capture's rate and clock, queue while the page is busy, and are cut into blocks of
// BLOCK here. Elsewhere the audio thread cuts them (an audio worklet); that path crosses from the
// capture's clock to the audio context's, and a starved machine makes that crossing pad the
// sound with silence or drop some of it, so it serves only where there is no processor.
// (A ScriptProcessorNode, the last fallback, also drops a block whenever the page is late.)
const WORKLET = `
class TarnwickBlocks extends AudioWorkletProcessor {
  constructor() { super(); this.block = new Float32Array(${BLOCK}); this.filled = 0; }
  process(inputs) {
    const samples = inputs[0] && inputs[0][0];
    for (let i = 0; samples && i < samples.length; ) {
      const take = Math.min(samples.length - i, this.block.length - this.filled);
      this.block.set(samples.subarray(i, i + take), this.filled);
      this.filled += take;
      i += take;
      if (this.filled === this.block.length) {
        this.port.postMessage(this.block, [this.block.buffer]);
        this.block = new Float32Array(${BLOCK});
        this.filled = 0;
      }
    }
    return true;
  }
}
registerProcessor("tarnwick-blocks", TarnwickBlocks);
`;

// The frames a busy page may leave queued, 10 ms each: a minute.
const QUEUED_FRAMES = 6000;

interface AudioFrame {
  readonly sampleRate: number;
  readonly numberOfFrames: number;
  copyTo(dest: Float32Array, options: { planeIndex: number; format: "f32-planar" }): void;
  close(): void;
}
type TrackProcessor = new (init: { track: MediaStreamTrack; maxBufferSize?: number }) => {
  readable: ReadableStream<AudioFrame>;
};

// Starts the blocks, each with its sample rate; the returned function ends them.
async function openBlocks(
  stream: MediaStream,
  onBlock: (b: Float32Array, rate: number) => void,
): Promise<() => void> {
  const Processor = (globalThis as { MediaStreamTrackProcessor?: TrackProcessor }).MediaStreamTrackProcessor;
  const track = stream.getAudioTracks()[0];
  if (Processor && track) {
    const reader = new Processor({ track, maxBufferSize: QUEUED_FRAMES }).readable.getReader();
    let ended = false;
    void (async () => {
      let block = new Float32Array(BLOCK);
      let filled = 0;
      let rate = 0;
      for (;;) {
        const { value: frame, done } = await reader.read().catch(() => ({ value: undefined, done: true }));
        if (done || !frame || ended) {
          frame?.close();
          break;
        }
        if (rate !== frame.sampleRate && filled > 0) {
          onBlock(block.slice(0, filled), rate);
          filled = 0;
        }
        rate = frame.sampleRate;
        const samples = new Float32Array(frame.numberOfFrames);
        frame.copyTo(samples, { planeIndex: 0, format: "f32-planar" });
        frame.close();
        for (let i = 0; i < samples.length; ) {
          const take = Math.min(samples.length - i, BLOCK - filled);
          block.set(samples.subarray(i, i + take), filled);
          filled += take;
          i += take;
          if (filled === BLOCK) {
            onBlock(block, rate);
            block = new Float32Array(BLOCK);
            filled = 0;
          }
        }
      }
    })();
    return () => {
      ended = true;
      void reader.cancel().catch(() => {});
    };
  }
  const ctx = new AudioContext();
  const source = ctx.createMediaStreamSource(stream);
  const rate = ctx.sampleRate;
  const end = await openContextBlocks(ctx, source, (b) => onBlock(b, rate)).catch((err: unknown) => {
    void ctx.close();
    throw err;
  });
  return () => {
    end();
    source.disconnect();
    void ctx.close();
  };
}

async function openContextBlocks(
  ctx: AudioContext,
  source: MediaStreamAudioSourceNode,
  onBlock: (b: Float32Array) => void,
): Promise<() => void> {
  if (ctx.audioWorklet && typeof AudioWorkletNode !== "undefined") {
    const url = URL.createObjectURL(new Blob([WORKLET], { type: "text/javascript" }));
    try {
      await ctx.audioWorklet.addModule(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    const node = new AudioWorkletNode(ctx, "tarnwick-blocks", { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1 });
    node.port.onmessage = (ev) => onBlock(ev.data as Float32Array);
    source.connect(node);
    // Pulled by the destination, silently.
    const mute = ctx.createGain();
    mute.gain.value = 0;
    node.connect(mute).connect(ctx.destination);
    return () => {
      node.port.onmessage = null;
      node.disconnect();
      mute.disconnect();
    };
  }
  const proc = ctx.createScriptProcessor(BLOCK, 1, 1);
  proc.onaudioprocess = (ev) => onBlock(ev.inputBuffer.getChannelData(0).slice());
  source.connect(proc);
  proc.connect(ctx.destination);
  return () => proc.disconnect();
}

type Phase = "idle" | "starting" | "recording" | "finishing";

export function useDictation(box: { current: HTMLTextAreaElement | null }, onText: () => void) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState("");
  // Why dictation cannot start here, said where it was asked for, with the way to Settings.
  const [unready, setUnready] = useState("");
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

  useEvent("voice:dictation", (e) => {
    if (!e || e.dictationId !== s.current.id || e.revision <= s.current.revision) return;
    s.current.revision = e.revision;
    if (e.error) setError(e.error);
    else show(e.text);
  });

  const start = async () => {
    setError("");
    setUnready("");
    const state = await call("voice.VoiceService", "GetState").catch(() => null);
    if (!dictationReady(state)) {
      setUnready(unreadyText(state));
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
      const send = (samples: Float32Array, rate: number) => {
        if (cur.failed) return;
        const pcm = encodeBlock(samples, rate, started.sampleRate);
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
      const endBlocks = await openBlocks(stream, send).catch((err: unknown) => {
        stream.getTracks().forEach((t) => t.stop());
        throw err;
      });
      cur.stop = () => {
        endBlocks();
        stream.getTracks().forEach((t) => t.stop());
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
  // Ctrl/Meta+D toggles wherever the focus is in the window while the chat is shown; while
  // recording Enter finishes and Escape cancels (Escape also while starting). The window hears
  // the key first (capture), so the composer's Enter does not also send and a dialog's Escape
  // waits for the dictation to end.
  const onKey = (e: KeyboardEvent): void => {
    if (e.defaultPrevented || e.isComposing) return;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "d") {
      e.preventDefault();
      if (!e.repeat) toggle();
      return;
    }
    if (phase === "recording" && e.key === "Enter") {
      e.preventDefault();
      void finish();
      return;
    }
    if ((phase === "recording" || phase === "starting") && e.key === "Escape") {
      e.preventDefault();
      e.stopImmediatePropagation();
      void cancel();
    }
  };
  const latestKey = useRef(onKey);
  latestKey.current = onKey;
  useEffect(() => {
    const handle = (e: KeyboardEvent) => latestKey.current(e);
    window.addEventListener("keydown", handle, true);
    return () => window.removeEventListener("keydown", handle, true);
  }, []);
  const openVoice = () => {
    setUnready("");
    navigate({ page: "settings", section: "settings-voice-section" });
  };
  return { phase, error, toggle, unready, openVoice };
}

// What keeps dictation from starting, in a sentence.
function unreadyText(state: voice.State | null): string {
  if (!state) return "Dictation is unavailable right now: the speech service did not answer.";
  if (!state.models.some((m) => m.installed)) return "Dictation needs a speech model, and none is downloaded yet.";
  if (!state.enabled) return "Dictation is turned off.";
  return "The chosen speech model is not downloaded yet.";
}
