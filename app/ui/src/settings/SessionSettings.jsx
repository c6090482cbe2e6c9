// The session settings the panel saves with one button: auto-lock, PIN lockout and masking, the
// default password length, the session code frequency and the window; and the setup fingerprint.
import { NumberField, Toggle } from './fields.jsx';

const kDim = { color: 'var(--text-dim)' };

export function SessionSettings({ settings, fingerprint, actions }) {
  const { change } = actions;
  const number = (id, label, settingKey, min, max) => (
    <NumberField
      id={id}
      label={label}
      settingKey={settingKey}
      min={min}
      max={max}
      value={settings[settingKey]}
      onChange={change}
      onRefused={actions.refuse}
    />
  );
  const mode = settings.totp_frequency_mode;
  return (
    <>
      <div class="setting-group">
        <h3>Inactivity Timeout</h3>
        {number('timeout', 'Auto-lock after inactivity (minutes):', 'inactivity_timeout_minutes', 1, 60)}
      </div>
      <div class="setting-group">
        <h3>Auto-lock Triggers</h3>
        <p style={{ fontStyle: 'italic', fontSize: '0.9em', ...kDim }}>
          Automatically enabled: Lock on system sleep, screen lock, and user switch (hardwired for security)
        </p>
      </div>
      <div class="setting-group">
        <h3>PIN Security</h3>
        {number('attempts', 'Failed attempts before lockout:', 'pin_attempts_before_lockout', 3, 10)}
        {number('lockout', 'Lockout duration (seconds):', 'lockout_duration_seconds', 10, 300)}
        <Toggle
          label="Mask PIN entry with asterisks (***)"
          description="Hide PIN digits when unlocking. Default: show numbers for easier entry."
          checked={settings.mask_pin_entry ?? false}
          onChange={(v) => change('mask_pin_entry', v)}
        />
      </div>
      <div class="setting-group">
        <h3>Default Password Length</h3>
        <fieldset class="customize-section">
          <legend class="customize-section-label">Length</legend>
          <div class="customize-length-row">
            {[20, 32, 64].map((length) => (
              <label class="customize-option" key={length}>
                <input
                  type="radio"
                  name="default_password_length"
                  checked={(settings.default_password_length ?? 20) === length}
                  onChange={() => change('default_password_length', length)}
                />
                {length}
              </label>
            ))}
          </div>
        </fieldset>
        <p class="setting-description">Default length for generated passwords when no site-specific override is set.</p>
      </div>
      <div class="setting-group">
        <h3>TOTP Frequency</h3>
        <div class="setting-item">
          <label for="totp-mode">TOTP prompt frequency:</label>
          <select id="totp-mode" value={mode} onChange={(e) => change('totp_frequency_mode', e.currentTarget.value)}>
            <option value="Always">Always (every password generation)</option>
            <option value="OncePerSession">Once per session</option>
            <option value="TimeBased">Time-based interval</option>
          </select>
        </div>
        {mode === 'TimeBased' &&
          number('totp-validity', 'TOTP validity period (minutes):', 'totp_validity_minutes', 5, 60)}
      </div>
      <div class="setting-group">
        <h3>🪟 Window Position</h3>
        <p style={{ fontSize: '0.9em', marginBottom: '12px', ...kDim }}>
          Choose where the authenticator window appears on your screen.
        </p>
        <div class="setting-item">
          <label for="window-position">Window Position:</label>
          <select
            id="window-position"
            value={settings.window_position ?? 'TopRight'}
            onChange={(e) => change('window_position', e.currentTarget.value)}
          >
            <option value="TopRight">Top Right</option>
            <option value="TopLeft">Top Left</option>
            <option value="BottomRight">Bottom Right</option>
            <option value="BottomLeft">Bottom Left</option>
          </select>
        </div>
        <Toggle
          label="Keep window always on top"
          description="Keep the authenticator window above other windows for easy access."
          checked={settings.always_on_top ?? true}
          onChange={(v) => change('always_on_top', v)}
        />
        <p style={{ fontSize: '0.85em', marginTop: '8px', ...kDim }}>
          Window settings apply immediately when you save.
        </p>
      </div>
      <div class="setting-group">
        <h3>🔐 Setup Verification</h3>
        <div class="fingerprint-box">
          <strong>Verification Fingerprint:</strong> <code class="fingerprint">{fingerprint ?? 'Loading...'}</code>
        </div>
        <p class="setting-note">Use this to verify your setup matches across devices.</p>
      </div>
    </>
  );
}
