// The page runtime (window._tarnwick) that the framework serves at /tarnwick/runtime.js.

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

export function call<T>(name: string, ...args: unknown[]): Promise<T> {
  try {
    return runtime().call(name, ...args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export function on<T>(name: string, fn: (data: T) => void): () => void {
  try {
    return runtime().on(name, (event) => fn(event.data as T));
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

export const services = {
  lifecycle: "desktoplifecycle.Service",
  settings: "settings.SettingsService",
  window: "windowhost.WindowService",
};
