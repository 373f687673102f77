// Account setup and management screens, mounted by the main window.
import "./accounts.css";
export { AddAccountDialog, type AddAccountDialogProps } from "./AddAccountDialog";
export {
  ManageAccountsDialog,
  EditAccountDialog,
  type ManageAccountsDialogProps,
  type EditAccountDialogProps,
} from "./ManageAccountsDialog";
export {
  NetworkSettingsDialog,
  NetworkSettingsPanel,
  ProxyControl,
  type NetworkSettingsDialogProps,
  type NetworkSettingsPanelProps,
  type ProxyControlProps,
} from "./NetworkSettings";
export { ACCOUNT_PRESETS, WIZARD_PRESETS, type AccountPreset } from "./presets";
export { isGmailAccount, isGmailAddress, isGmailOAuthAccount, canReauthenticate } from "./gmail";
export type { AccountConfig, AccountRecord, AuthMethod, OAuthMeta, SmtpRoute, TlsMode, AccountCheckReply } from "./types";
