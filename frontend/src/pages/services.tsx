// The Services page: every Service of every Profile, by Profile and Service Group, with its
// state and health, the link that opens it (or why there is none), start, stop and removal, the
// local/tailnet switch, the output of one chosen Service and the registry problem as a banner.
// The list is asked for again every 2 s while the page is shown.

import { useEffect, useState } from "preact/hooks";
import type { services } from "../generated/api";
import type { Page } from "../page";
import { call, errorText, formErrors } from "../runtime";

type Service = services.ServiceView;

const POLL_MS = 2000;

interface Section {
  profileId: string;
  groups: { id: string; name: string; items: Service[] }[];
}

// Services by Profile, then by Service Group in the Profile's group order (Ungrouped last).
export function sections(list: Service[], groups: Record<string, services.ServiceGroupView[]>): Section[] {
  const byProfile = new Map<string, Service[]>();
  for (const s of list) byProfile.set(s.profileId, [...(byProfile.get(s.profileId) ?? []), s]);
  return [...byProfile.keys()].sort().map((profileId) => {
    const items = byProfile.get(profileId) ?? [];
    const order = groups[profileId] ?? [];
    const out = order.map((g) => ({ id: g.id, name: g.name, items: items.filter((s) => s.group === g.id) }));
    const known = new Set(order.map((g) => g.id));
    const rest = items.filter((s) => !s.group || !known.has(s.group));
    if (rest.length > 0) out.push({ id: "", name: "Ungrouped", items: rest });
    return { profileId, groups: out.filter((g) => g.items.length > 0) };
  });
}

function ServicesPage() {
  const [overview, setOverview] = useState<services.Overview | null>(null);
  const [groups, setGroups] = useState<Record<string, services.ServiceGroupView[]>>({});
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<string[]>([]);
  const [shown, setShown] = useState<Service | null>(null);

  const load = async (live: () => boolean) => {
    try {
      const o = await call("services.ServicesService", "List");
      if (!live()) return;
      setOverview(o);
      const profiles = [...new Set(o.services.map((s) => s.profileId))];
      const found: Record<string, services.ServiceGroupView[]> = {};
      for (const p of profiles) {
        try {
          found[p] = await call("services.ServicesService", "Groups", p);
        } catch {
          found[p] = [];
        }
      }
      if (live()) setGroups(found);
    } catch (err) {
      if (live()) setErrors([errorText(err)]);
    }
  };

  useEffect(() => {
    let live = true;
    const alive = () => live;
    void load(alive);
    const timer = window.setInterval(() => void load(alive), POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);

  const act = async (fn: () => Promise<unknown>) => {
    setErrors([]);
    try {
      await fn();
    } catch (err) {
      setErrors(formErrors(err).map((e) => e.message));
    }
    await load(() => true);
  };
  const show = (id: string) =>
    act(async () => setShown(await call("services.ServicesService", "Get", id)));
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };

  if (!overview) return <section className="services-page">Loading Services…</section>;
  return (
    <section className="services-page">
      {overview.problem && (
        <p className="banner error" role="alert" data-testid="registry-problem">
          {overview.problem}
        </p>
      )}
      <div className="toolbar">
        <button
          type="button"
          data-testid="remove-selected"
          disabled={selected.size === 0}
          onClick={() =>
            act(async () => {
              await call("services.ServicesService", "RemoveMany", [...selected]);
              setSelected(new Set());
            })
          }
        >
          Remove selected
        </button>
      </div>
      {errors.length > 0 && (
        <ul className="form-errors" role="alert" data-testid="service-errors">
          {errors.map((e, i) => (
            <li key={i}>{e}</li>
          ))}
        </ul>
      )}
      {overview.services.length === 0 && <p>No Services yet. Agents register them from a chat.</p>}
      {sections(overview.services, groups).map((sec) => (
        <div className="service-profile" key={sec.profileId} data-profile={sec.profileId}>
          <h2>{sec.profileId}</h2>
          {sec.groups.map((g) => (
            <div className="service-group" key={g.id || "ungrouped"} data-group={g.id}>
              <h3>{g.name}</h3>
              <ul>
                {g.items.map((s) => (
                  <li className="service" key={s.id} data-service={s.id}>
                    <input
                      type="checkbox"
                      aria-label={`Select ${s.definition.name}`}
                      checked={selected.has(s.id)}
                      onChange={() => toggle(s.id)}
                    />
                    <button type="button" className="link" onClick={() => show(s.id)}>
                      {s.definition.name}
                    </button>
                    <span className={`pill state-${s.state}`}>{s.state}</span>
                    <span className={`pill health-${s.health.state}`} title={s.health.detail}>
                      {s.health.state}
                    </span>
                    {s.openReady && s.openURL ? (
                      <a href={s.openURL} target="_blank" rel="noreferrer" data-testid="open-link">
                        Open
                      </a>
                    ) : (
                      s.openProblem && <span className="open-problem">{s.openProblem}</span>
                    )}
                    {s.access && (
                      <select
                        aria-label="Access"
                        value={s.access}
                        onChange={(e) =>
                          act(() =>
                            call("services.ServicesService", "SetAccess", {
                              id: s.id,
                              access: (e.target as HTMLSelectElement).value,
                            }),
                          )
                        }
                      >
                        <option value="local">Local</option>
                        <option value="tailscale">Tailnet</option>
                      </select>
                    )}
                    {s.state === "running" ? (
                      <button type="button" onClick={() => act(() => call("services.ServicesService", "Stop", s.id))}>
                        Stop
                      </button>
                    ) : (
                      <button type="button" onClick={() => act(() => call("services.ServicesService", "Start", s.id))}>
                        Start
                      </button>
                    )}
                    <button type="button" onClick={() => act(() => call("services.ServicesService", "Remove", s.id))}>
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </div>
      ))}
      {shown && (
        <div className="service-output" data-testid="service-output">
          <h3>Output of {shown.definition.name}</h3>
          <pre>{shown.output || "(no output yet)"}</pre>
        </div>
      )}
    </section>
  );
}

export const servicesPage: Page = { id: "services", title: "Services", component: ServicesPage };
