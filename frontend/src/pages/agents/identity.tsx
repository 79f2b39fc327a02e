// The identity file editors. Every save carries the modification time the editor last read; a
// file that changed meanwhile (another window, a remote browser, an Agent's turn) is never
// overwritten: the editor keeps the user's text and offers the newer one.

import { useEffect, useRef, useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { call, errorText } from "../../runtime";

export interface FileSource {
  read: () => Promise<agents.FileBody>;
  write: (body: string, expectedMtime: number) => Promise<agents.FileMeta>;
}

export function FileEditor(props: { id: string; title: string; hint?: string; source: FileSource; changed: number }) {
  const { id, source } = props;
  const area = useRef<HTMLTextAreaElement>(null);
  const seen = useRef(0); // the modification time the text in the editor is based on
  const dirty = useRef(false);
  const live = useRef(true);
  const [loaded, setLoaded] = useState(false);
  const [newer, setNewer] = useState<agents.FileBody | null>(null);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const fill = (f: agents.FileBody) => {
    seen.current = f.mtime;
    dirty.current = false;
    if (area.current) area.current.value = f.body;
    setNewer(null);
  };
  // Reads the file again: an untouched editor takes the new text, an edited one is offered it.
  const refresh = async () => {
    try {
      const f = await source.read();
      if (!live.current) return;
      setLoaded(true);
      if (f.mtime === seen.current && (area.current?.value ?? "") === f.body) return;
      if (!dirty.current) fill(f);
      else if (f.mtime !== seen.current) setNewer(f);
    } catch (err) {
      if (live.current) setError(errorText(err));
    }
  };
  useEffect(() => {
    live.current = true;
    void refresh();
    return () => {
      live.current = false;
    };
  }, []);
  useEffect(() => {
    if (props.changed > 0) void refresh();
  }, [props.changed]);

  const save = async (e: Event) => {
    e.preventDefault();
    setStatus("");
    setError("");
    setBusy(true);
    const body = area.current?.value ?? "";
    try {
      const meta = await source.write(body, seen.current);
      if (!live.current) return;
      seen.current = meta.mtime;
      dirty.current = false;
      setNewer(null);
      setStatus("Saved.");
    } catch (err) {
      // A file that moved on since it was read is a conflict, whatever the error says; the
      // user's text stays in the editor and nothing was written.
      try {
        const f = await source.read();
        if (!live.current) return;
        if (f.mtime !== seen.current) {
          setNewer(f);
          return;
        }
      } catch {
        // The read-back failing tells nothing more than the write's own error.
      }
      if (live.current) setError(errorText(err));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const takeNewer = () => {
    if (newer) fill(newer);
    setStatus("");
  };
  // The user keeps their text knowing a newer one exists; the next Save replaces that one.
  const keepMine = () => {
    if (newer) seen.current = newer.mtime;
    setNewer(null);
  };

  return (
    <form className="agents-file" id={id} noValidate onSubmit={save} data-loaded={loaded ? "true" : "false"}>
      <h3>{props.title}</h3>
      {props.hint && <p className="hint">{props.hint}</p>}
      <textarea
        id={`${id}-body`}
        ref={area}
        rows={10}
        spellcheck={false}
        onInput={() => {
          dirty.current = true;
          setStatus("");
        }}
      />
      {newer && (
        <div className="agents-conflict" id={`${id}-conflict`} role="alert">
          <p>This file changed since you opened it. Your text is still here and nothing was saved. The newer text:</p>
          <pre id={`${id}-newer`}>{newer.body}</pre>
          <div className="actions">
            <button type="button" id={`${id}-take-newer`} onClick={takeNewer}>
              Use the newer text
            </button>
            <button type="button" id={`${id}-keep-mine`} onClick={keepMine}>
              Keep my text
            </button>
          </div>
        </div>
      )}
      <p className="form-error" id={`${id}-error`} role="alert">
        {error}
      </p>
      <div className="actions">
        <button type="submit" id={`${id}-save`} disabled={busy || !loaded || !!newer}>
          Save
        </button>
        <p className="status" id={`${id}-status`} role="status">
          {status}
        </p>
      </div>
    </form>
  );
}

export const IDENTITY_FILES = [
  ["SOUL.md", "Who the Agent is: its character and voice."],
  ["AGENTS.md", "How the Agent works: its rules and habits."],
  ["MEMORY.md", "What the Agent keeps in mind across conversations."],
  ["USER.md", "What this Agent knows about you."],
] as const;

export function agentFile(profileId: string, agentId: string, name: string): FileSource {
  return {
    read: () => call("agents.AgentsService", "ReadAgentFile", { profileId, agentId, name }),
    write: (body, expectedMtime) => call("agents.AgentsService", "WriteAgentFile", { profileId, agentId, name, body, expectedMtime }),
  };
}

export function sharedUserFile(profileId: string): FileSource {
  return {
    read: () => call("agents.AgentsService", "ReadSharedUserFile", { profileId }),
    write: (body, expectedMtime) => call("agents.AgentsService", "WriteSharedUserFile", { profileId, body, expectedMtime }),
  };
}
