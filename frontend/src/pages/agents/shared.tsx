// What the Agents page, the Agent page and the Agent defaults share: the Agent's picture, its
// chunked upload, and small helpers.

import type { agents } from "../../generated/api";
import { uploadInChunks } from "../../components/identity-fields";
import { call } from "../../runtime";
import { MARK_COLOR } from "../../switcher";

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
  const style = { width: `${size}px`, height: `${size}px`, background: color || MARK_COLOR };
  if (isOwnAvatarURL(avatar)) {
    return <img className="agent-mark" id={props.id} src={avatar} alt="" style={style} />;
  }
  return (
    <span className="agent-mark" id={props.id} style={style} aria-hidden="true">
      {emoji || (props.name || "?").slice(0, 1).toUpperCase()}
    </span>
  );
}

// Sends the picture in chunks; the finished upload's id, which a create or an edit then names.
export function uploadAgentImage(file: Blob, onProgress?: (sent: number, total: number) => void): Promise<string> {
  return uploadInChunks(
    file,
    {
      begin: (size) => call("agents.AgentsService", "BeginAgentImageUpload", { size }),
      append: (uploadId, offset, bytes) => call("agents.AgentsService", "AppendAgentImageUpload", { uploadId, offset, bytes }),
    },
    onProgress,
  );
}

export function cancelAgentImageUpload(uploadId: string): void {
  if (uploadId) call("agents.AgentsService", "CancelAgentImageUpload", { uploadId }).catch(() => {});
}

// The picture's errors come under two names (the upload and the stored reference); both stand
// at the picture field.
export const PICTURE_ALIASES: Record<string, string> = { avatarUploadId: "picture", "display.avatar": "picture" };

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
