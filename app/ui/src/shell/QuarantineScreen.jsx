// Shown for the rest of the page's life once the application reports that the enclave's executable
// failed its integrity check: every secret operation is blocked, and the user is told what to do.

const kScreenStyle = {
  background: '#1a1a1a',
  color: '#f1f1f1',
  fontFamily: 'monospace',
  lineHeight: 1.6,
  padding: '24px',
  minHeight: '100vh',
};
const kTitleStyle = { color: '#f48771', fontSize: '18px', fontWeight: 'bold' };
const kStepsHeadingStyle = { color: '#cca700', fontWeight: 'bold' };
const kClosingStyle = { color: '#89d185', fontSize: '12px' };
// The base rules take the bullets and indentation off lists; the numbered steps need both back.
const kStepsStyle = { listStyle: 'decimal', paddingLeft: '1.5em', margin: 0 };
const kStepStyle = { padding: '2px 0', border: 'none', background: 'transparent' };

export function QuarantineScreen() {
  return (
    <div class="quarantine-screen" style={kScreenStyle}>
      <div style={kTitleStyle}>⚠ SECURITY ALERT — Quarantine Mode</div>
      <p>
        The enclave binary failed integrity verification and may have been tampered with. All password, passkey, and
        TOTP operations are blocked.
      </p>
      <div style={kStepsHeadingStyle}>Recommended steps:</div>
      <ol style={kStepsStyle}>
        <li style={kStepStyle}>Disconnect from the internet immediately.</li>
        <li style={kStepStyle}>Run a full system malware scan.</li>
        <li style={kStepStyle}>
          Check network activity: <code>ss -tunap | grep ESTABLISHED</code>
        </li>
        <li style={kStepStyle}>Reinstall Hollistern — type the URL yourself, do not click links.</li>
        <li style={kStepStyle}>Change passwords on critical accounts from a different trusted device.</li>
      </ol>
      <p style={kClosingStyle}>Your encrypted vault data is not accessible while quarantine mode is active.</p>
    </div>
  );
}
