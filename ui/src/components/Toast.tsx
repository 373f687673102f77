import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

export type ToastOptions = {
  message: string;
  duration?: number;
  actionLabel?: string;
  onAction?: () => void;
  /** A toast with the key of one still visible takes its place instead of showing beside it. */
  key?: string;
};

type ToastEntry = ToastOptions & { id: number };

type ToastApi = { show: (options: ToastOptions) => void };

const ToastContext = createContext<ToastApi | null>(null);

export const DEFAULT_TOAST_MS = 4000;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ToastEntry[]>([]);
  const counter = useRef(0);

  const show = useCallback((options: ToastOptions) => {
    const id = counter.current++;
    // The two newest earlier toasts stay with the new one: at most three are visible.
    setToasts((list) => {
      const others = options.key === undefined ? list : list.filter((t) => t.key !== options.key);
      return [...others.slice(-2), { ...options, id }];
    });
  }, []);

  const remove = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);

  // Every visible toast counts down afresh whenever the list changes.
  useEffect(() => {
    const timers = toasts.map((t) => setTimeout(() => remove(t.id), t.duration ?? DEFAULT_TOAST_MS));
    return () => timers.forEach(clearTimeout);
  }, [toasts, remove]);

  const api = useMemo(() => ({ show }), [show]);
  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="vyr-toasts">
        {toasts.map((t) => (
          <div key={t.id} className="vyr-toast" role="status" aria-live="polite">
            <span className="vyr-toast__message">{t.message}</span>
            {t.actionLabel && (
              <button type="button" className="vyr-toast__action" onClick={() => t.onAction?.()}>
                {t.actionLabel}
              </button>
            )}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  const ctx = useContext(ToastContext);
  if (!ctx) throw new Error("useToast must be used within ToastProvider");
  return ctx;
}
