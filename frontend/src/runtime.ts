// The page runtime (window._tarnwick) that the framework serves at /tarnwick/runtime.js, typed
// by the service declarations the build writes from the C++ records (generated/api.ts): a
// method, argument or event the services do not have fails the type check.

import type { Events, Services } from "./generated/api";

export type { Events, Services } from "./generated/api";

// Events a page receives that are not declared with the services: the browser bootstrap's own.
export interface PageEvents extends Events {
  "host:events-connected": null;
}

export interface RuntimeEvent<T = unknown> {
  name: string;
  data: T;
  sender?: string;
}

export interface CallError extends Error {
  data?: unknown;
  status?: number;
}

interface PageRuntime {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(name: string, fn: (event: RuntimeEvent) => void): () => void;
  dispatchEvent(event: RuntimeEvent): void;
}

declare global {
  interface Window {
    _tarnwick?: PageRuntime;
    __tarnwickHost?: string;
  }
}

function runtime(): PageRuntime {
  const rt = window._tarnwick;
  if (!rt) throw new Error("Tarnwick runtime is unavailable");
  return rt;
}

export type ServiceName = keyof Services;
export type MethodName<S extends ServiceName> = keyof Services[S] & string;
type Signature<S extends ServiceName, M extends MethodName<S>> = Services[S][M] extends { args: infer A; result: infer R }
  ? { args: A extends unknown[] ? A : never; result: R }
  : never;
export type Args<S extends ServiceName, M extends MethodName<S>> = Signature<S, M>["args"];
export type Result<S extends ServiceName, M extends MethodName<S>> = Signature<S, M>["result"];

// Calls a bound method; rejects with a CallError carrying the error body.
export function call<S extends ServiceName, M extends MethodName<S>>(
  service: S,
  method: M,
  ...args: Args<S, M>
): Promise<Result<S, M>> {
  try {
    return runtime().call(`${service}.${method}`, ...(args as unknown[])) as Promise<Result<S, M>>;
  } catch (err) {
    return Promise.reject(err);
  }
}

// Listens to one event until the returned function is called.
export function on<E extends keyof PageEvents>(name: E, fn: (data: PageEvents[E]) => void): () => void {
  try {
    return runtime().on(name, (event) => fn(event.data as PageEvents[E]));
  } catch {
    return () => {};
  }
}

// The native window loads its pages through the framework's own scheme; any other page is a
// remote browser.
export function isNativeWindow(): boolean {
  return window.location.protocol === "tarnwick:";
}

export interface FormError {
  field?: string;
  message: string;
}

// The form errors of a failed call ({errors: [...]}), or one error without field carrying the
// call's message.
export function formErrors(err: unknown): FormError[] {
  const data = (err as CallError | undefined)?.data as { errors?: unknown } | undefined;
  if (data && Array.isArray(data.errors)) {
    return data.errors
      .filter((e): e is FormError => !!e && typeof (e as FormError).message === "string")
      .map((e) => ({ field: e.field || undefined, message: e.message }));
  }
  const message = err instanceof Error ? err.message : String(err);
  return [{ message }];
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
