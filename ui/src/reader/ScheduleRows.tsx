// Calendar events the assistant found in the message, with reminders and a detail dialog.
import { useEffect, useState } from "react";
import { CalendarClock, Check } from "lucide-react";
import { Button, Modal } from "../components";
import { useT } from "../i18n";
import { invokeCommand } from "../ipc/client";
import { formatEventWhen } from "./format";

export type ScheduleEvent = {
  id: string;
  title: string;
  startAt: number;
  allDay: boolean;
  location?: string | null;
  approximate: boolean;
  confirmed: boolean;
};

function validEvents(data: unknown): ScheduleEvent[] | undefined {
  if (!Array.isArray(data)) return undefined;
  return data.filter(
    (e): e is ScheduleEvent => e !== null && typeof e === "object" && typeof e.id === "string" && typeof e.startAt === "number",
  );
}

export function ScheduleRows({ messageId }: { messageId: string }) {
  const t = useT();
  const [events, setEvents] = useState<ScheduleEvent[]>([]);
  const [open, setOpen] = useState<ScheduleEvent | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    setEvents([]);
    void invokeCommand<unknown>("ai_schedule_hint", { messageId }).then((r) => {
      if (alive && r.ok) setEvents(validEvents(r.data) ?? []);
    });
    return () => {
      alive = false;
    };
  }, [messageId]);

  const confirm = async (ev: ScheduleEvent) => {
    setBusy(ev.id);
    const r = await invokeCommand("ai_event_confirm", { id: ev.id, confirmed: true });
    setBusy(null);
    if (r.ok) setEvents((list) => list.map((e) => (e.id === ev.id ? { ...e, confirmed: true } : e)));
  };

  if (events.length === 0) return null;
  const titleOf = (e: ScheduleEvent) => e.title || t("reader.schedule.untitled");
  return (
    <div className="vyr-schedule">
      {events.map((e) => (
        <div key={e.id} className="vyr-schedule__row">
          <CalendarClock size={16} aria-hidden className="vyr-schedule__icon" />
          <span className="vyr-schedule__text" title={t("reader.schedule.detected", { when: formatEventWhen(e.startAt, e.allDay), title: titleOf(e) })}>
            {t("reader.schedule.detected", { when: formatEventWhen(e.startAt, e.allDay), title: titleOf(e) })}
          </span>
          {e.approximate && (
            <span className="vyr-schedule__approx" title={t("reader.schedule.approxHint")}>
              {t("reader.schedule.approx")}
            </span>
          )}
          {e.confirmed ? (
            <Button size="sm" title={t("reader.schedule.open")} onClick={() => setOpen(e)}>
              <Check size={14} aria-hidden />
              {t("reader.schedule.open")}
            </Button>
          ) : (
            <Button size="sm" variant="primary" disabled={busy === e.id} onClick={() => void confirm(e)}>
              {t("reader.schedule.addReminder")}
            </Button>
          )}
        </div>
      ))}
      <Modal open={open !== null} title={open ? titleOf(open) : ""} onClose={() => setOpen(null)}>
        {open && (
          <div className="vyr-schedule__detail">
            <div>{formatEventWhen(open.startAt, open.allDay)}</div>
            {open.location && <div>{open.location}</div>}
            {open.approximate && <div className="vyr-schedule__hint">{t("reader.schedule.approxHint")}</div>}
          </div>
        )}
      </Modal>
    </div>
  );
}
