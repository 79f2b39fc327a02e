// The Profile switcher in the navigation: which Profile this window shows, and the choice of
// another. The choice stays in this window.

import { useState } from "preact/hooks";
import type { profiles } from "./generated/api";
import { useCall, useEvent } from "./page";
import { listProfiles, switchProfile } from "./profiles";
import { errorText } from "./runtime";
import { useSelection } from "./selection";

// The colour of a mark (a Profile's, an Agent's) that has none of its own: dark enough for the
// white initial on it.
export const MARK_COLOR = "#64748b";

// A Profile's picture: its image, else its emoji, else its initial on its colour.
export function ProfileMark({ profile, size = 28 }: { profile: profiles.ProfileView; size?: number }) {
  const style = { width: `${size}px`, height: `${size}px`, background: profile.color || MARK_COLOR };
  if (profile.image && profile.image.startsWith("/identity-images/")) {
    return <img className="profile-mark" src={profile.image} alt="" style={style} />;
  }
  return (
    <span className="profile-mark" style={style} aria-hidden="true">
      {profile.emoji || profile.name.slice(0, 1).toUpperCase()}
    </span>
  );
}

export function ProfileSwitcher() {
  const selection = useSelection();
  const [list, setList] = useState<profiles.ListProfilesResponse | null>(null);
  const [error, setError] = useState("");
  // A list that cannot be read is said in a word in the picker itself, the sentence and the detail
  // on hover: the sidebar is no place for a raw error, and a line of its own would appear above
  // the navigation once the answer came, moving its buttons under a pointer already pressed on
  // one (the click then lands on no page at all).
  const [loadFailure, setLoadFailure] = useState("");
  const loaded = (l: profiles.ListProfilesResponse) => {
    setLoadFailure("");
    setList(l);
  };
  const failed = (err: unknown) => setLoadFailure(errorText(err));
  const load = () => listProfiles().then(loaded, failed);
  useCall(listProfiles, loaded, failed);
  useEvent("profiles:changed", () => void load());

  const usable = list?.profiles.filter((p) => !p.broken) ?? [];
  const current = usable.find((p) => p.id === selection.profileId);
  // No list read yet, and the last read failed; a list read before stays to choose from.
  const unread = !list && loadFailure !== "";
  const choose = async (e: Event) => {
    const id = (e.currentTarget as HTMLSelectElement).value;
    setError("");
    try {
      setList(await switchProfile(id));
    } catch (err) {
      setError(errorText(err));
      void load();
    }
  };
  return (
    <div className="switcher" id="profile-switcher-box">
      {current && <ProfileMark profile={current} />}
      <select
        id="profile-switcher"
        aria-label="Profile"
        className={unread ? "unread" : undefined}
        value={unread ? "" : selection.profileId}
        title={loadFailure ? `Profiles could not be loaded: ${loadFailure}` : undefined}
        onChange={choose}
      >
        {unread ? (
          <option value="">Unavailable</option>
        ) : (
          usable.map((p) => <option value={p.id}>{p.emoji ? `${p.emoji} ${p.name}` : p.name}</option>)
        )}
      </select>
      <p className="form-error" id="profile-switcher-error" role="alert">
        {error}
      </p>
    </div>
  );
}
