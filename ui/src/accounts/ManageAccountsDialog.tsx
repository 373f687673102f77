// The manage-accounts dialog with its re-authentication and deletion dialogs, and the edit dialog.
import { useRef, useState } from "react";
import { Pencil, Power, KeyRound, Link2, Trash2 } from "lucide-react";
import { invokeCenter, invokeCommand } from "../ipc/client";
import { useLocale, translateError } from "../i18n";
import { Avatar, Button, Modal, Select, TextField, useToast } from "../components";
import { ProxyControl } from "./NetworkSettings";
import { canReauthenticate, isGmailAddress } from "./gmail";
import { CENTER_AUTH_MARK, type AccountRecord, type SmtpRoute } from "./types";

const isCenter = (a: AccountRecord) => a.authMethod === CENTER_AUTH_MARK;

export type ManageAccountsDialogProps = {
  open: boolean;
  onClose: () => void;
  /** The local accounts, in list order. */
  accounts: readonly AccountRecord[];
  /** Edit was chosen for this account: close this dialog and open the edit dialog. */
  onEdit: (accountId: string) => void;
  /** An account was changed, removed or re-authenticated: reload the accounts. */
  onChanged: () => void;
  /** The mail-center mailboxes, listed after the local accounts with the mark "oauth2". */
  centerAccounts?: readonly AccountRecord[];
  /** A mail-center mailbox was changed or removed: re-read the mail-center accounts. */
  onCenterChanged?: () => void;
  /** Reconnect was chosen: close this dialog and open the connect screen. */
  onReconnect?: () => void;
};

export function ManageAccountsDialog({
  open,
  onClose,
  accounts,
  onEdit,
  onChanged,
  centerAccounts = [],
  onCenterChanged,
  onReconnect,
}: ManageAccountsDialogProps) {
  const { t, locale } = useLocale();
  const toast = useToast();
  const [reauth, setReauth] = useState<AccountRecord | null>(null);
  const [deleting, setDeleting] = useState<AccountRecord | null>(null);
  const [toggling, setToggling] = useState<string | null>(null);
  // Closing the whole dialog also drops a pending re-authentication or deletion question.
  if (!open && (reauth || deleting)) {
    setReauth(null);
    setDeleting(null);
  }

  const toggle = async (account: AccountRecord) => {
    if (toggling) return;
    setToggling(account.id);
    if (isCenter(account)) {
      try {
        await invokeCenter("center_account_update", { accountId: account.id, displayName: account.displayName ?? "", disabled: !account.disabled });
        onCenterChanged?.();
      } catch {
        toast.show({ message: t("account.manage.updateFailed") });
      } finally {
        setToggling(null);
      }
      return;
    }
    try {
      const r = await invokeCommand("account_update", { cfg: { ...account, disabled: !account.disabled } });
      if (!r.ok) toast.show({ message: t("account.manage.toggleFailed", { msg: translateError(r.error, locale) }) });
      else onChanged();
    } finally {
      setToggling(null);
    }
  };

  const name = (a: AccountRecord) => a.displayName || a.email;

  return (
    <>
      <Modal open={open && !reauth && !deleting} wide title={t("account.manage.title")} onClose={onClose}>
        <ul className="acc-manage">
          {[...accounts, ...centerAccounts].map((a) => (
            <li key={a.id} className={`acc-row${a.disabled ? " acc-row--disabled" : ""}`} data-account={a.id}>
              <Avatar name={name(a)} />
              <div className="acc-row__text">
                <div className="acc-row__name">{name(a)}</div>
                <div className="acc-row__email">{a.email}</div>
              </div>
              <div className="acc-row__actions">
                <Button size="sm" data-action="edit" aria-label={`${t("common.edit")} ${name(a)}`} onClick={() => onEdit(a.id)}>
                  <Pencil size={14} strokeWidth={1.5} aria-hidden /> {t("common.edit")}
                </Button>
                <Button size="sm" data-action="toggle" disabled={toggling !== null} onClick={() => void toggle(a)}>
                  <Power size={14} strokeWidth={1.5} aria-hidden /> {a.disabled ? t("common.enable") : t("common.disable")}
                </Button>
                {isCenter(a) && !isGmailAddress(a.email) && (
                  <Button size="sm" data-action="reconnect" onClick={() => onReconnect?.()}>
                    <Link2 size={14} strokeWidth={1.5} aria-hidden /> {t("account.manage.reconnect")}
                  </Button>
                )}
                {!isCenter(a) && canReauthenticate(a) && (
                  <Button size="sm" data-action="reauthenticate" onClick={() => setReauth(a)}>
                    <KeyRound size={14} strokeWidth={1.5} aria-hidden /> {t("account.manage.reauthenticate")}
                  </Button>
                )}
                <Button size="sm" variant="secondary" data-action="delete" className="acc-row__delete" onClick={() => setDeleting(a)}>
                  <Trash2 size={14} strokeWidth={1.5} aria-hidden /> {t("common.delete")}
                </Button>
              </div>
            </li>
          ))}
        </ul>
      </Modal>
      <ReauthenticateDialog
        // A fresh dialog (and an empty password field) for every question.
        key={`reauth-${reauth?.id ?? ""}`}
        account={open ? reauth : null}
        onClose={() => setReauth(null)}
        onDone={() => {
          setReauth(null);
          toast.show({ message: t("account.manage.reauthenticated") });
          onChanged();
        }}
      />
      <DeleteAccountDialog
        account={open ? deleting : null}
        onClose={() => setDeleting(null)}
        onDeleted={(center) => {
          setDeleting(null);
          if (center) onCenterChanged?.();
          else onChanged();
        }}
      />
    </>
  );
}

type ReauthProps = { account: AccountRecord | null; onClose: () => void; onDone: () => void };

function ReauthenticateDialog({ account, onClose, onDone }: ReauthProps) {
  const { t, locale } = useLocale();
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const appPassword = account?.authMethod === "gmailAppPassword";

  const reset = () => {
    setPassword("");
    setError(null);
  };
  const close = () => {
    if (runningRef.current) return;
    reset();
    onClose();
  };
  const submit = async () => {
    if (!account || runningRef.current || password === "") return;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    try {
      const r = await invokeCommand("account_reauthenticate", { id: account.id, password });
      if (r.ok) {
        reset();
        onDone();
      } else {
        setError(translateError(r.error, locale));
      }
    } catch {
      setError(t("account.manage.reauthenticateFailed"));
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  return (
    <Modal open={account !== null} title={t("account.manage.reauthenticate")} onClose={close}>
      <form
        className="acc-dialog"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="acc-hint">{t(appPassword ? "account.wizard.gmailAppPasswordHelp" : "account.manage.credentialRecovery")}</p>
        {account && <p className="acc-dialog__who">{account.email}</p>}
        <TextField
          id="acc-reauth-password"
          type="password"
          autoComplete={appPassword ? "new-password" : "current-password"}
          label={t(appPassword ? "account.wizard.gmailAppPassword" : "account.wizard.password")}
          value={password}
          disabled={running}
          onChange={(e) => setPassword(e.target.value)}
        />
        <div className="acc-error" role="alert">
          {error ?? ""}
        </div>
        <div className="acc-actions">
          <Button disabled={running} onClick={close}>
            {t("common.cancel")}
          </Button>
          <Button type="submit" variant="primary" disabled={running || password === ""}>
            {t("account.manage.reauthenticate")}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

type DeleteProps = { account: AccountRecord | null; onClose: () => void; onDeleted: (center: boolean) => void };

function DeleteAccountDialog({ account, onClose, onDeleted }: DeleteProps) {
  const { t, locale } = useLocale();
  const toast = useToast();
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);

  const confirm = async () => {
    if (!account || runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    if (isCenter(account)) {
      try {
        await invokeCenter("center_remove", { accountId: account.id });
        toast.show({ message: t("account.manage.deleted") });
        onDeleted(true);
      } catch (e) {
        toast.show({ message: t("account.manage.deleteFailed", { msg: e instanceof Error ? e.message : String(e) }) });
        onClose();
      } finally {
        runningRef.current = false;
        setRunning(false);
      }
      return;
    }
    try {
      const r = await invokeCommand("account_delete", { id: account.id });
      if (r.ok) {
        toast.show({ message: t("account.manage.deleted") });
        onDeleted(false);
      } else {
        toast.show({ message: t("account.manage.deleteFailed", { msg: translateError(r.error, locale) }) });
        onClose();
      }
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  return (
    <Modal open={account !== null} title={t("account.manage.deleteTitle")} onClose={() => !runningRef.current && onClose()}>
      <div className="acc-dialog">
        <p>{t("account.manage.deleteConfirm")}</p>
        {account && <p className="acc-dialog__who">{account.email}</p>}
        <p className="acc-hint">{t("account.manage.localRemovalNotice")}</p>
        <div className="acc-actions">
          <Button disabled={running} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button variant="danger" disabled={running} onClick={() => void confirm()}>
            {t("account.manage.confirmDelete")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export type EditAccountDialogProps = {
  open: boolean;
  /** The account to edit; the dialog shows nothing without one. */
  account: AccountRecord | null | undefined;
  onClose: () => void;
  /** The account was saved: reload the accounts. */
  onChanged: () => void;
};

export function EditAccountDialog({ open, account, onClose, onChanged }: EditAccountDialogProps) {
  const { t } = useLocale();
  const shown = open && !!account;
  const saving = useRef(false);
  return (
    <Modal open={shown} title={t("common.edit")} onClose={() => !saving.current && onClose()}>
      {shown && (
        <EditAccountForm
          key={account!.id}
          account={account!}
          onSaving={(b) => (saving.current = b)}
          onCancel={onClose}
          onSaved={() => {
            onChanged();
            onClose();
          }}
        />
      )}
    </Modal>
  );
}

type EditFormProps = { account: AccountRecord; onSaving: (b: boolean) => void; onCancel: () => void; onSaved: () => void };

function EditAccountForm({ account, onSaving, onCancel, onSaved }: EditFormProps) {
  const { t, locale } = useLocale();
  const [displayName, setDisplayName] = useState(account.displayName ?? "");
  const [route, setRoute] = useState<SmtpRoute>(account.smtpRoute === "gmailDirect" ? "gmailDirect" : "system");
  const [useProxy, setUseProxy] = useState(account.useProxy === true);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const appPassword = account.authMethod === "gmailAppPassword";

  const save = async () => {
    if (savingRef.current) return;
    savingRef.current = true;
    onSaving(true);
    setSaving(true);
    setError(null);
    try {
      let r: { ok: boolean; error?: { code: string; message: string } };
      if (isCenter(account)) {
        r = await invokeCenter("center_account_update", { accountId: account.id, displayName, disabled: account.disabled === true }).then(
          () => ({ ok: true }),
          (e: { code?: string; message?: string }) => ({ ok: false, error: { code: e.code ?? "", message: e.message ?? "" } }),
        );
      } else {
        const cfg: AccountRecord = { ...account, displayName, useProxy, ...(appPassword ? { smtpRoute: route } : {}) };
        r = await invokeCommand("account_update", { cfg });
      }
      if (r.ok) {
        savingRef.current = false;
        onSaving(false);
        onSaved();
        return;
      }
      setError(r.error ? translateError(r.error, locale) : t("account.manage.updateFailed"));
    } catch {
      setError(t("account.manage.updateFailed"));
    } finally {
      savingRef.current = false;
      onSaving(false);
      setSaving(false);
    }
  };

  return (
    <form
      className="acc-dialog"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <p className="acc-dialog__who">{account.email}</p>
      <TextField
        id="acc-edit-displayName"
        label={t("account.wizard.displayName")}
        value={displayName}
        disabled={saving}
        onChange={(e) => setDisplayName(e.target.value)}
      />
      {appPassword && (
        <Select
          id="acc-edit-smtpRoute"
          label={t("account.wizard.smtpRoute")}
          value={route}
          options={[
            { value: "system", label: t("account.wizard.smtpRouteSystem") },
            { value: "gmailDirect", label: t("account.wizard.smtpRouteGmailDirect") },
          ]}
          disabled={saving || useProxy}
          onChange={(v) => setRoute(v === "gmailDirect" ? "gmailDirect" : "system")}
        />
      )}
      {!isCenter(account) && <ProxyControl useProxy={useProxy} disabled={saving} onChange={setUseProxy} />}
      <div className="acc-error" role="alert">
        {error ?? ""}
      </div>
      <div className="acc-actions">
        <Button disabled={saving} onClick={onCancel}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" variant="primary" disabled={saving}>
          {t("common.save")}
        </Button>
      </div>
    </form>
  );
}
