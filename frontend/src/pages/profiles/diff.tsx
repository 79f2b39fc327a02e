// A unified diff as the Profile pages show it: each line coloured by what it is (hunk header,
// file header, added, removed), the text itself never interpreted.

function lineClass(line: string): string {
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+++") || line.startsWith("---")) return "head";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "";
}

export function UnifiedDiff(props: { diff: string; id?: string }) {
  const lines = props.diff.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return (
    <pre className="publish-diff" id={props.id}>
      {lines.map((line) => (
        <span className={lineClass(line)}>
          {line}
          {"\n"}
        </span>
      ))}
    </pre>
  );
}
