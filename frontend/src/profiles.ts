// What the Profiles page and the Profile switcher share: the list as this window sees it, the
// switch, and the chunked image upload.

import type { profiles } from "./generated/api";
import { call } from "./runtime";
import { getSelection, setSelection } from "./selection";

// The Profiles with this window's selection, which the service checks against what exists
// (an unknown Profile falls back to the default one); the answer becomes the selection.
export async function listProfiles(): Promise<profiles.ListProfilesResponse> {
  const sel = getSelection();
  const list = await call("profiles.ProfilesService", "ListProfiles", { profileId: sel.profileId, agentId: sel.agentId });
  setSelection({ profileId: list.selectedProfileId, agentId: list.selectedAgentId });
  return list;
}

// Shows `profileId` in this window (and only here); its remembered Agent comes with it.
export async function switchProfile(profileId: string): Promise<profiles.ListProfilesResponse> {
  await call("profiles.ProfilesService", "SelectProfile", { profileId });
  setSelection({ profileId, agentId: "" });
  return listProfiles();
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(text);
}

// Sends the picture in chunks of at most the size the service allows; the finished upload's
// id, which a create or an edit then names.
export async function uploadProfileImage(file: Blob, onProgress?: (sent: number, total: number) => void): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let up = await call("profiles.ProfilesService", "BeginProfileImageUpload", { size: bytes.length });
  while (!up.ready) {
    const offset = up.acknowledgedOffset;
    const chunk = bytes.subarray(offset, offset + up.maxChunkBytes);
    up = await call("profiles.ProfilesService", "AppendProfileImageUpload", {
      uploadId: up.uploadId,
      offset,
      bytes: toBase64(chunk),
    });
    onProgress?.(up.acknowledgedOffset, bytes.length);
  }
  return up.uploadId;
}

export function cancelProfileImageUpload(uploadId: string): void {
  if (uploadId) call("profiles.ProfilesService", "CancelProfileImageUpload", { uploadId }).catch(() => {});
}
