// What the Profiles page and the Profile switcher share: the list as this window sees it, the
// switch, and the chunked image upload; and what the Profile forms share: the ID suggested and
// checked, and the picture uploaded, with their errors at the form's fields.

import type { useForm } from "./components/forms";
import { uploadInChunks, useImageUpload, useSuggestedID } from "./components/identity-fields";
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

// Shows `agentId` in this window's Profile (and only here) at once; the service then checks that
// the Agent can be shown there, and a refused choice gives way to the one the Profile offers.
export function selectAgent(agentId: string): void {
  const profileId = getSelection().profileId;
  setSelection({ profileId, agentId });
  if (!profileId) return; // the first list of Profiles checks it
  const still = () => {
    const now = getSelection();
    return now.profileId === profileId && now.agentId === agentId;
  };
  call("profiles.ProfilesService", "SelectAgent", { profileId, agentId }).then(
    (nav) => {
      if (still()) setSelection({ profileId: nav.selectedProfileId, agentId: nav.selectedAgentId });
    },
    () => {
      if (still()) listProfiles().catch(() => undefined);
    },
  );
}

// Sends the picture in chunks; the finished upload's id, which a create or an edit then names.
export function uploadProfileImage(file: Blob, onProgress?: (sent: number, total: number) => void): Promise<string> {
  return uploadInChunks(
    file,
    {
      begin: (size) => call("profiles.ProfilesService", "BeginProfileImageUpload", { size }),
      append: (uploadId, offset, bytes) => call("profiles.ProfilesService", "AppendProfileImageUpload", { uploadId, offset, bytes }),
    },
    onProgress,
  );
}

export function cancelProfileImageUpload(uploadId: string): void {
  if (uploadId) call("profiles.ProfilesService", "CancelProfileImageUpload", { uploadId }).catch(() => {});
}

// A Profile form's ID: suggested from the name, checked while typed, its errors at "id".
export function useProfileID(form: ReturnType<typeof useForm>) {
  return useSuggestedID({
    suggest: async (name) => (await call("profiles.ProfilesService", "SuggestProfileID", { name })).profileId,
    check: (profileId) => call("profiles.ProfilesService", "ValidateProfileID", { profileId }),
    onError: (message) => form.setFieldError("id", message),
  });
}

// A Profile form's picture (`current`: the stored one's address, or ""); the upload's errors
// join the form's.
export function useProfileImage(form: ReturnType<typeof useForm>, current: string) {
  return useImageUpload({
    upload: uploadProfileImage,
    cancel: cancelProfileImageUpload,
    current,
    onStart: () => form.setFieldError("image", ""),
    onError: (err) =>
      form.setErrors((prev) => {
        const next = form.split(err);
        return { fields: { ...prev.fields, ...next.fields }, form: next.form || prev.form };
      }),
  });
}
