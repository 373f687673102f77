import { useStore } from "zustand";
import { updateController, type UpdateStatus } from "./controller";

/** The update status, re-rendering on every change. */
export function useUpdateStatus(): UpdateStatus;
export function useUpdateStatus<T>(select: (s: UpdateStatus) => T): T;
export function useUpdateStatus<T>(select?: (s: UpdateStatus) => T) {
  return useStore(updateController.store, select ?? ((s: UpdateStatus) => s as unknown as T));
}
