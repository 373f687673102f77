import type { InputHTMLAttributes } from "react";

export type TextFieldProps = InputHTMLAttributes<HTMLInputElement> & {
  label?: string;
  error?: string;
};

export function TextField({ label, error, id, className, ...rest }: TextFieldProps) {
  const inputId = id ?? `input-${label ?? ""}`;
  const errorId = `${inputId}-error`;
  return (
    <div className={["vyr-field", error ? "vyr-field--error" : "", className ?? ""].filter(Boolean).join(" ")}>
      {label !== undefined && (
        <label className="vyr-field__label" htmlFor={inputId}>
          {label}
        </label>
      )}
      <input
        id={inputId}
        className="vyr-field__control"
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? errorId : undefined}
        {...rest}
      />
      {error && (
        <div id={errorId} className="vyr-field__error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

export type SelectOption = { value: string; label: string };

export type SelectProps = {
  label?: string;
  id?: string;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  className?: string;
};

export function Select({ label, id, value, options, onChange, disabled, className }: SelectProps) {
  const selectId = id ?? `select-${label ?? ""}`;
  return (
    <div className={["vyr-field", className ?? ""].filter(Boolean).join(" ")}>
      {label !== undefined && (
        <label className="vyr-field__label" htmlFor={selectId}>
          {label}
        </label>
      )}
      <select
        id={selectId}
        className="vyr-field__control vyr-select"
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}
