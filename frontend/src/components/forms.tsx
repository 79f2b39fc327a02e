// What the create, edit and removal forms share: errors split by field (those of known fields
// stand under the field, the rest above the submit button), the labelled field, the submit
// flow with its busy state, the error line with the submit and Cancel buttons, and the few
// number formats their texts use.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { formErrors } from "../runtime";

export interface Errors {
  fields: Record<string, string>;
  form: string;
  // The error chain behind a form error told as a sentence (a storage failure).
  detail?: string;
}
export const NO_ERRORS: Errors = { fields: {}, form: "" };

// Failures of the data folder itself, which the user mends outside Tarnwick: the cause in a
// sentence, then what did not happen. The error chain stays for Details.
const STORAGE_CAUSES: [RegExp, string][] = [
  [/no space left on device|disk quota exceeded|database or disk is full|file too large/i, "The disk is full"],
  [/read-only file system/i, "The data folder is read-only"],
];

export function storageFailure(text: string, outcome: string): { sentence: string; detail: string } | null {
  for (const [pattern, cause] of STORAGE_CAUSES) {
    if (pattern.test(text)) return { sentence: `${cause}: ${outcome}.`, detail: text };
  }
  return null;
}

// The error chain behind a sentence, folded away.
export function FailureDetails(props: { id: string; detail?: string }) {
  if (!props.detail) return null;
  return (
    <details className="failure-detail" id={props.id}>
      <summary>Details</summary>
      <pre>{props.detail}</pre>
    </details>
  );
}

// Form errors of a failed call: those of `known` fields stand at the field, the rest above the
// submit button. `aliases` names the field a service's field stands at (an upload's id stands
// at the image it uploads); two errors of one field are shown together.
export function splitErrors(err: unknown, known: string[], aliases: Record<string, string> = {}): Errors {
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  for (const fe of formErrors(err)) {
    const field = fe.field ? (aliases[fe.field] ?? fe.field) : "";
    if (field && known.includes(field)) {
      fields[field] = fields[field] ? `${fields[field]} ${fe.message}` : fe.message;
    } else {
      rest.push(fe.message);
    }
  }
  const form = rest.join(" ");
  const storage = storageFailure(form, "the change was not saved");
  return storage ? { fields, form: storage.sentence, detail: storage.detail } : { fields, form };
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

// The field maker of one form: F("name", "Label", <input id="<prefix>-name" />) stands the
// input in its labelled field with the field's error.
export function fieldsOf(prefix: string, errors: Record<string, string>) {
  return (name: string, label: string, children: ComponentChildren) => (
    <Field prefix={prefix} name={name} label={label} error={errors[name]}>
      {children}
    </Field>
  );
}

// A form's errors and busy state. `submit(action)` is the form's submit handler: it clears the
// errors, runs the action while busy and, when the call fails, runs `onFailure` and shows the
// errors split over `known` fields.
export function useForm(known: string[], aliases?: Record<string, string>) {
  const [errors, setErrors] = useState<Errors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  const setFieldError = (field: string, message: string) =>
    setErrors((e) => {
      const fields = { ...e.fields };
      if (message) fields[field] = message;
      else delete fields[field];
      return { ...e, fields };
    });
  const submit = (action: () => Promise<void>, onFailure?: () => void) => async (e: Event) => {
    e.preventDefault();
    setErrors(NO_ERRORS);
    setBusy(true);
    try {
      await action();
    } catch (err) {
      onFailure?.();
      setErrors(splitErrors(err, known, aliases));
    } finally {
      setBusy(false);
    }
  };
  const split = (err: unknown) => splitErrors(err, known, aliases);
  return { errors, setErrors, setFieldError, busy, submit, split };
}

// The form's own error line above its submit and Cancel buttons.
export function FormActions(props: {
  errorId: string;
  error: string;
  detail?: string;
  submitId: string;
  submitLabel: string;
  disabled: boolean;
  danger?: boolean;
  cancelId: string;
  onCancel: () => void;
}) {
  return (
    <>
      <p className="form-error" id={props.errorId} role="alert">
        {props.error}
      </p>
      <FailureDetails id={`${props.errorId}-detail`} detail={props.detail} />
      <div className="actions">
        <button type="submit" className={props.danger ? "danger" : undefined} id={props.submitId} disabled={props.disabled}>
          {props.submitLabel}
        </button>
        <button type="button" id={props.cancelId} onClick={() => props.onCancel()}>
          Cancel
        </button>
      </div>
    </>
  );
}

// The removal's confirmation: the name (or ID) typed exactly, with its error below it.
export function TypedConfirmation(props: {
  id: string;
  expected: string;
  value: string;
  onInput: (value: string) => void;
  error?: string;
  spellcheck?: boolean;
}) {
  return (
    <div className={props.error ? "field invalid" : "field"}>
      <label for={props.id}>Type “{props.expected}” to confirm</label>
      <input
        id={props.id}
        type="text"
        autoComplete="off"
        spellcheck={props.spellcheck}
        value={props.value}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
      <p className="form-error" id={`${props.id}-error`} role="alert">
        {props.error ?? ""}
      </p>
    </div>
  );
}

export function plural(n: number, one: string, many: string): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

// A size as every page writes it: decimal units (1,000,000 bytes are 1 MB), one decimal where
// it says something.
export function bytes(n: number): string {
  if (n < 1000) return `${n} B`;
  const units = ["kB", "MB", "GB", "TB", "PB"];
  let value = n;
  let unit = "";
  for (const u of units) {
    value /= 1000;
    unit = u;
    if (value < 1000) break;
  }
  const r = Math.round(value * 10) / 10;
  return (Number.isInteger(r) ? String(r) : r.toFixed(1)) + " " + unit;
}
