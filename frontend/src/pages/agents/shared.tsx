// What the Agents page, the Agent page and the Agent defaults share: the Agent's picture, the
// chunked picture upload, form errors split by field, and small formatting helpers.

import type { ComponentChildren } from "preact";
import type { agents } from "../../generated/api";
import { call, formErrors } from "../../runtime";

// Only a picture this application stores for the Agent itself loads as an image: the avatar
// route's own URL of a managed "avatar-<sha256>.png|jpg" file. Any other avatar text (a web
// address, a local path, a data URL) is never fetched; the Agent shows its emoji instead.
const OWN_AVATAR = /^\/identity-images\/profiles\/[a-z0-9][a-z0-9_-]{0,63}\/agents\/[a-z0-9][a-z0-9_-]{0,31}\/avatar-[0-9a-f]{64}\.(png|jpg)$/;

export function isOwnAvatarURL(avatar: string | undefined): boolean {
  return !!avatar && OWN_AVATAR.test(avatar);
}

// An Agent's picture: its stored image, else its emoji, else its initial, on its colour.
export function AgentMark(props: { display: agents.Display; name: string; size?: number; id?: string }) {
  const size = props.size ?? 32;
  const { avatar, emoji, color } = props.display ?? {};
  const style = { width: `${size}px`, height: `${size}px`, background: color || "var(--border)" };
  if (isOwnAvatarURL(avatar)) {
    return <img className="agent-mark" id={props.id} src={avatar} alt="" style={style} />;
  }
  return (
    <span className="agent-mark" id={props.id} style={style} aria-hidden="true">
      {emoji || (props.name || "?").slice(0, 1).toUpperCase()}
    </span>
  );
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

// Sends the picture in chunks of at most the size the service allows, each at the offset it
// acknowledged last; the finished upload's id, which a create or an edit then names.
export async function uploadAgentImage(file: Blob, onProgress?: (sent: number, total: number) => void): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let up = await call("agents.AgentsService", "BeginAgentImageUpload", { size: bytes.length });
  onProgress?.(0, bytes.length);
  while (!up.ready) {
    const offset = up.acknowledgedOffset;
    const chunk = bytes.subarray(offset, offset + Math.max(1, up.maxChunkBytes));
    up = await call("agents.AgentsService", "AppendAgentImageUpload", { uploadId: up.uploadId, offset, bytes: toBase64(chunk) });
    onProgress?.(up.acknowledgedOffset, bytes.length);
  }
  return up.uploadId;
}

export function cancelAgentImageUpload(uploadId: string): void {
  if (uploadId) call("agents.AgentsService", "CancelAgentImageUpload", { uploadId }).catch(() => {});
}

export interface Errors {
  fields: Record<string, string>;
  form: string;
}
export const NO_ERRORS: Errors = { fields: {}, form: "" };

// The picture's errors come under two names (the upload and the stored reference); both stand
// at the picture field.
const ALIASES: Record<string, string> = { avatarUploadId: "picture", "display.avatar": "picture" };

// Form errors of a failed call: those of `known` fields stand at the field, the rest above the
// submit button.
export function splitErrors(err: unknown, known: string[]): Errors {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  for (const fe of formErrors(err)) {
    const field = fe.field ? (ALIASES[fe.field] ?? fe.field) : "";
    if (field && known.includes(field)) {
      fields[field] = fields[field] ? `${fields[field]} ${fe.message}` : fe.message;
    } else {
      rest.push(fe.message);
    }
  }
  return { fields, form: rest.join(" ") };
}

// One labelled input with its error below it; ids are "<prefix>-<name>" and "<prefix>-<name>-error".
export function Field(props: { prefix: string; name: string; label: string; error?: string; children: ComponentChildren }) {
  return (
    <div className={props.error ? "field invalid" : "field"} data-field={props.name}>
      <label for={`${props.prefix}-${props.name}`}>{props.label}</label>
      {props.children}
      <p className="form-error" id={`${props.prefix}-${props.name}-error`} role="alert">
        {props.error ?? ""}
      </p>
    </div>
  );
}

export function plural(n: number, one: string, many: string): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

export function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}

export function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : "never";
}

export const isBroken = (r: { status: string } | undefined) => r?.status === "broken";
export const isDegraded = (r: { status: string } | undefined) => r?.status === "degraded";

// The integrity problems of an entry, when it has any.
export function Problems(props: { id: string; report: { status: string; reasons: string[] } | undefined }) {
  const r = props.report;
  if (!r || (r.status !== "broken" && r.status !== "degraded") || !r.reasons?.length) {
    if (r?.status === "broken") return <span className={`agents-problem broken`} id={props.id}>This entry cannot be read.</span>;
    return null;
  }
  return (
    <span className={`agents-problem ${r.status}`} id={props.id} data-status={r.status}>
      {r.reasons.join(" ")}
    </span>
  );
}
