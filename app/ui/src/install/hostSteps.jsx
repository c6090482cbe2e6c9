// The installation wizard's first steps: the reinstall offer, the native host and the services.
import { ActionButton, Badge, StepError } from './parts.jsx';

export function ReinstallStep({ state, actions }) {
  const { previous, previousRemoved, loading, error } = state;
  return (
    <div class="setup-step-content">
      <p class="step-description" style={{ fontSize: '1rem', lineHeight: 1.7 }}>
        You are about to re-install Hollistern.
      </p>
      <div class="step-info step-info-keep">
        <h4>What stays intact:</h4>
        <ul>
          <li>Your enclave's original 2 passphrases</li>
          <li>Your passphrase-derived passwords, TOTP accounts, and passkeys</li>
          <li>Your enclave configuration and keyring data</li>
        </ul>
        <p>
          To fully reset your passphrases and start from scratch, go to
          <strong> Settings → Danger Zone → Reset to Initialization</strong> after setup.
        </p>
      </div>
      <div class="step-info">
        <h4>What this does:</h4>
        <p>
          Replaces the Hollistern Authenticator binaries and browser integration files with the verified version from
          this AppImage. This ensures you are running trusted, uncompromised code.
        </p>
      </div>
      {previous && (
        <div class="install-section">
          <div class="install-status">
            <span class="status-badge pending">Installed: {previous.installed_version || 'unknown'}</span>
            <span class="status-badge success">New: {previous.current_version}</span>
          </div>
          {previousRemoved ? (
            <span class="status-badge success">Previous binaries removed — ready to install</span>
          ) : (
            <ActionButton
              label="Replace & Continue"
              busyLabel="Replacing..."
              loading={loading}
              onClick={actions.replace}
            />
          )}
        </div>
      )}
      <StepError error={error} />
    </div>
  );
}

export function NativeHostStep({ state, actions }) {
  const { flags, status, loading, error } = state;
  return (
    <div class="setup-step-content">
      <p class="step-description">
        The native messaging host allows the browser extension to communicate securely with the Hollistern Authenticator
        app.
      </p>
      <div class="install-section">
        <div class="install-status">
          <Badge ok={flags.nativeHost} yes="Installed" no="Not Installed" />
        </div>
        {status?.native_host_path && <div class="install-path">{status.native_host_path}</div>}
        {!flags.nativeHost && (
          <ActionButton
            label="Install Native Host"
            busyLabel="Installing..."
            loading={loading}
            onClick={actions.installHost}
          />
        )}
      </div>
      <div class="step-info">
        <h4>What this does:</h4>
        <ul>
          <li>Copies the native host binary to ~/.local/bin/</li>
          <li>Makes it executable for browser communication</li>
          <li>Required for WebAuthn and password generation</li>
        </ul>
      </div>
      <StepError error={error} />
    </div>
  );
}

export function ServicesStep({ state, actions }) {
  const { flags, loading, error } = state;
  return (
    <div class="setup-step-content">
      <p class="step-description">
        Install Hollistern as systemd user services so the enclave and app start automatically at login and restart on
        crash — no manual launch needed.
      </p>
      <div class="install-section">
        <div class="install-status">
          <Badge ok={flags.services} yes="Installed" no="Not Installed" />
        </div>
        {!flags.services && (
          <ActionButton
            label="Install Services"
            busyLabel="Installing..."
            loading={loading}
            onClick={actions.installServices}
          />
        )}
        {flags.services && (
          <div class="install-status">
            <span class="status-badge success">tarnwick-enclave.service</span>
            <span class="status-badge success">hollistern.service</span>
          </div>
        )}
      </div>
      <div class="step-info">
        <h4>What this does:</h4>
        <ul>
          <li>Copies the enclave binary to ~/.local/bin/</li>
          <li>Writes service files to ~/.config/systemd/user/</li>
          <li>Enables auto-start at every graphical session login</li>
          <li>Enables loginctl linger so services start before interactive login</li>
        </ul>
        <p class="step-info-note">
          Requires running from the AppImage. You can skip this step and install services later via
          scripts/install-linux-service.sh.
        </p>
      </div>
      <StepError error={error} />
    </div>
  );
}
