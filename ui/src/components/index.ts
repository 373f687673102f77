import "./controls.css";
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { TextField, Select, type TextFieldProps, type SelectProps, type SelectOption } from "./TextField";
export { Modal, type ModalProps } from "./Modal";
export { Dropdown, type DropdownItem, type DropdownProps } from "./Dropdown";
export { ToastProvider, useToast, DEFAULT_TOAST_MS, type ToastOptions } from "./Toast";
export { Avatar, CountBadge, Skeleton, EmptyState, badgeText, type EmptyStateProps } from "./Display";
