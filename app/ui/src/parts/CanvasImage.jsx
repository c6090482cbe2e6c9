// Draws the verification photo on a canvas, cropped to fill its box. A canvas rather than an <img>,
// and with its context menu and drag suppressed, so the photo can be neither saved nor dragged out.
import { useEffect, useRef } from 'preact/hooks';
import { coverCrop } from '../lib/photo.js';

const kFixedStyle = { userSelect: 'none', cursor: 'default' };
const preventDefault = (event) => event.preventDefault();

export function CanvasImage({ src, width, height, className, style }) {
  const canvasRef = useRef(null);

  useEffect(() => {
    const context = canvasRef.current?.getContext('2d');
    if (!src || !context) return undefined;
    const image = new Image();
    image.onload = () => {
      const { sx, sy, sw, sh } = coverCrop(image.naturalWidth, image.naturalHeight, width, height);
      context.clearRect(0, 0, width, height);
      context.drawImage(image, sx, sy, sw, sh, 0, 0, width, height);
    };
    image.src = src;
    // A newer source, or the canvas going away, must not be painted over by an older image.
    return () => {
      image.onload = null;
    };
  }, [src, width, height]);

  return (
    <canvas
      ref={canvasRef}
      width={width}
      height={height}
      class={className}
      style={{ ...style, ...kFixedStyle }}
      onContextMenu={preventDefault}
      onDragStart={preventDefault}
    />
  );
}
