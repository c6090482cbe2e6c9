// The settings panel's verification photo: shown, added or changed through a button that opens the
// hidden file chooser, removed after the page's own confirmation. Failures stay in the section.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { photoBytes, photoDataUrl, photoDate } from '../lib/photo.js';
import { photoFileError } from '../lib/setup.js';
import { CanvasImage } from '../parts/CanvasImage.jsx';
import { ConfirmDialog } from '../parts/ConfirmDialog.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';

export function PhotoSection({ onPhotoChanged }) {
  const [photo, setPhoto] = useState(null);
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const chooser = useRef(null);
  const reload = async () => {
    try {
      setPhoto(photoDataUrl(await invoke('load_verification_photo')));
    } catch {
      setPhoto(null); // No photo to show.
    }
    onPhotoChanged?.();
  };
  useEffect(() => {
    invoke('load_verification_photo')
      .then((bytes) => setPhoto(photoDataUrl(bytes)))
      .catch(() => setPhoto(null)); // No photo to show.
  }, []);

  const choose = async (e) => {
    const input = e.currentTarget;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    setError(photoFileError(file));
    if (photoFileError(file)) return;
    setUploading(true);
    try {
      const bytes = photoBytes(await file.arrayBuffer());
      await invoke('save_verification_photo', { photoData: bytes });
      await reload();
    } catch (failure) {
      setError(`Failed to save photo: ${failure}`);
    } finally {
      setUploading(false);
    }
  };

  const remove = async () => {
    setConfirming(false);
    setError(null);
    try {
      await invoke('delete_verification_photo');
      setPhoto(null);
      onPhotoChanged?.();
    } catch (failure) {
      setError(`Failed to delete photo: ${failure}`);
    }
  };

  return (
    <div class="setting-group">
      <h3>📷 Verification Photo</h3>
      <p class="setting-text">Your personal photo helps verify this is the real app, not a fake.</p>
      <div class="settings-photo-row">
        {photo ? (
          <div class="settings-photo">
            <CanvasImage src={photo} width={64} height={64} className="settings-photo-canvas" />
            <span class="settings-photo-date">{photoDate(new Date())}</span>
          </div>
        ) : (
          <div class="settings-photo-placeholder" aria-hidden="true">
            📷
          </div>
        )}
        <button
          type="button"
          class={`settings-button${uploading ? ' busy' : ''}`}
          disabled={uploading}
          onClick={() => chooser.current?.click()}
        >
          {uploading ? 'Uploading...' : photo ? 'Change Photo' : 'Add Photo'}
        </button>
        <input
          ref={chooser}
          id="photo-upload"
          type="file"
          accept="image/*"
          hidden
          disabled={uploading}
          onChange={choose}
        />
        {photo && (
          <button type="button" class="settings-button danger" onClick={() => setConfirming(true)}>
            Remove
          </button>
        )}
      </div>
      <ErrorMessage class="settings-inline-error">{error}</ErrorMessage>
      <p class="setting-note">A spoofed app won't have your personal photo, helping you identify fakes.</p>
      {confirming && (
        <ConfirmDialog
          question="Remove your verification photo?"
          action="Remove"
          onConfirm={remove}
          onCancel={() => setConfirming(false)}
        />
      )}
    </div>
  );
}
