// The Agent directory: the built-in assistant, then the Groups and Agents in directory order.
// An entry that may move is dragged onto a Group (into it), onto another entry (before it) or
// onto the top-level strip; only the parents the directory allows for it accept the drop.

import { useRef, useState } from "preact/hooks";
import type { agents } from "../../generated/api";
import { AgentMark, Problems, isBroken } from "./shared";
import { FileIcon } from "../../components/file-icon";

export interface MoveTarget {
  kind: string;
  id: string;
  parentGroupId: string;
  index: number;
}

interface Dragged {
  kind: string;
  id: string;
  allowed: string[];
}

export interface TreeActions {
  openAgent: (summary: agents.AgentSummary) => void;
  editGroup: (group: agents.GroupSummary) => void;
  deleteGroup: (group: agents.GroupSummary) => void;
  removeBroken: (summary: agents.AgentSummary) => void;
  move: (target: MoveTarget) => void;
}

// The position among `siblings` that an entry dropped before `before` (or at the end) takes,
// counted without the entry itself, as the directory counts it after the move.
export function dropIndex(siblings: agents.AgentDirectoryNode[], dragged: { kind: string; id: string }, before?: agents.AgentDirectoryNode): number {
  const rest = siblings.filter((n) => !(n.kind === dragged.kind && n.id === dragged.id));
  if (!before) return rest.length;
  const at = rest.findIndex((n) => n.kind === before.kind && n.id === before.id);
  return at < 0 ? rest.length : at;
}

function AgentRow(props: { summary: agents.AgentSummary; actions: TreeActions }) {
  const a = props.summary;
  const broken = isBroken(a.integrity);
  return (
    <div className="agents-entry-main">
      <AgentMark display={a.display} name={a.name} size={32} />
      <div className="agents-entry-text">
        <span className="agents-entry-name">{a.name || a.id}</span>
        {/* People know an Agent by its name (its id stands in where it has none), not by both. */}
        {(() => {
          const sub = a.role || (a.type === "assistant" ? "Built in" : "");
          return sub ? <span className="agents-entry-sub">{sub}</span> : null;
        })()}
        <Problems id={`agents-problem-${a.id}`} report={a.integrity} />
      </div>
      <div className="agents-entry-actions">
        {broken ? (
          <button type="button" className="danger" id={`agents-remove-broken-${a.id}`} onClick={() => props.actions.removeBroken(a)}>
            Remove…
          </button>
        ) : (
          <button type="button" id={`agents-open-${a.id}`} onClick={() => props.actions.openAgent(a)}>
            Open
          </button>
        )}
      </div>
    </div>
  );
}

export function DirectoryTree(props: { directory: agents.AgentDirectory; actions: TreeActions }) {
  const dragged = useRef<Dragged | null>(null);
  const [hover, setHover] = useState("");
  const { directory, actions } = props;

  const accepts = (parent: string) => !!dragged.current && dragged.current.allowed.includes(parent);
  const over = (key: string, parent: string) => (e: DragEvent) => {
    if (!accepts(parent)) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
    if (hover !== key) setHover(key);
  };
  const drop = (parent: string, siblings: agents.AgentDirectoryNode[], before?: agents.AgentDirectoryNode) => (e: DragEvent) => {
    const d = dragged.current;
    if (!d || !d.allowed.includes(parent)) return;
    e.preventDefault();
    e.stopPropagation();
    dragged.current = null;
    setHover("");
    if (before && before.kind === d.kind && before.id === d.id) return;
    actions.move({ kind: d.kind, id: d.id, parentGroupId: parent, index: dropIndex(siblings, d, before) });
  };
  const start = (node: agents.AgentDirectoryNode) => (e: DragEvent) => {
    e.stopPropagation();
    dragged.current = { kind: node.kind, id: node.id, allowed: node.allowedParentGroupIds ?? [] };
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", `${node.kind}:${node.id}`);
    }
  };
  const end = () => {
    dragged.current = null;
    setHover("");
  };

  const renderNodes = (nodes: agents.AgentDirectoryNode[], parent: string) =>
    nodes.map((node) => {
      const key = `${node.kind}-${node.id}`;
      const common = {
        id: `agents-node-${key}`,
        "data-kind": node.kind,
        "data-id": node.id,
        "data-parent": parent,
        draggable: node.movable,
        onDragStart: start(node),
        onDragEnd: end,
      };
      if (node.kind === "group") {
        const g = node.group;
        const broken = isBroken(g.integrity);
        return (
          <li {...common} className={`agents-node group${broken ? " broken" : ""}`}>
            <div
              className={`agents-entry${hover === `into-${node.id}` ? " drop-into" : ""}`}
              id={`agents-group-${node.id}`}
              onDragOver={over(`into-${node.id}`, node.id)}
              onDrop={drop(node.id, node.children ?? [])}
            >
              <div className="agents-entry-main">
                <span className="agents-group-emoji" aria-hidden="true">
                  {g.emoji || <FileIcon kind="folder" />}
                </span>
                <div className="agents-entry-text">
                  <span className="agents-entry-name">{g.name || g.id}</span>
                  <span className="agents-entry-sub">Group · {node.children?.length ? `${node.children.length} inside` : "empty"}</span>
                  <Problems id={`agents-group-problem-${node.id}`} report={g.integrity} />
                </div>
                {!broken && (
                  <div className="agents-entry-actions">
                    <button type="button" id={`agents-edit-group-${node.id}`} onClick={() => actions.editGroup(g)}>
                      Edit
                    </button>
                    <button type="button" className="danger" id={`agents-delete-group-${node.id}`} onClick={() => actions.deleteGroup(g)}>
                      Delete
                    </button>
                  </div>
                )}
              </div>
            </div>
            {node.children?.length > 0 && <ul className="agents-children">{renderNodes(node.children, node.id)}</ul>}
          </li>
        );
      }
      const siblings = parent === "" ? directory.roots : (findChildren(directory.roots, parent) ?? []);
      return (
        <li {...common} className={`agents-node agent${isBroken(node.agent.integrity) ? " broken" : ""}`}>
          <div
            className={`agents-entry${hover === `before-${key}` ? " drop-before" : ""}`}
            onDragOver={over(`before-${key}`, parent)}
            onDrop={drop(parent, siblings, node)}
          >
            <AgentRow summary={node.agent} actions={actions} />
          </div>
        </li>
      );
    });

  return (
    <div className="agents-tree" id="agents-tree">
      <ul className="agents-builtins" id="agents-builtins">
        {directory.builtins.map((a) => (
          <li className="agents-node agent builtin" id={`agents-node-agent-${a.id}`}>
            <div className="agents-entry">
              <AgentRow summary={a} actions={actions} />
            </div>
          </li>
        ))}
      </ul>
      <ul className="agents-roots" id="agents-roots">
        {renderNodes(directory.roots, "")}
      </ul>
      <div
        className={`agents-drop-top${hover === "top" ? " drop-into" : ""}`}
        id="agents-drop-top"
        onDragOver={over("top", "")}
        onDrop={drop("", directory.roots)}
      >
        Drop here to move to the top level
      </div>
    </div>
  );
}

function findChildren(nodes: agents.AgentDirectoryNode[], groupId: string): agents.AgentDirectoryNode[] | undefined {
  for (const n of nodes) {
    if (n.kind !== "group") continue;
    if (n.id === groupId) return n.children ?? [];
    const inner = findChildren(n.children ?? [], groupId);
    if (inner) return inner;
  }
  return undefined;
}

// Every Group of the directory, depth first, with its depth (0 at the top level).
export function flatGroups(nodes: agents.AgentDirectoryNode[], depth = 0): { group: agents.GroupSummary; depth: number }[] {
  const out: { group: agents.GroupSummary; depth: number }[] = [];
  for (const n of nodes) {
    if (n.kind !== "group") continue;
    out.push({ group: n.group, depth });
    out.push(...flatGroups(n.children ?? [], depth + 1));
  }
  return out;
}
