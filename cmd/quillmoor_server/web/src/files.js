// The author's files: an upload through UploadFile (the bytes in Base64 in JSON), a field that
// uploads what is chosen and shows it, and the kinds as the author reads them.
import { html, useState } from './view.js';
import { authed } from './session.js';

export const kinds = { image: 'картинка', audio: 'аудио', pdf: 'PDF' };

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// { filename, file_type } of the stored file, or { error } with the API's text (a wrong kind, a
// file too large).
export async function upload(file) {
  const data = base64(new Uint8Array(await file.arrayBuffer()));
  return authed('POST', '/api/files/upload', { filename: file.name, data });
}

// A reference as the page can load it: the API hands stored files out as addresses, a fresh
// upload is a storage name until the next read.
export function fileUrl(ref) {
  if (!ref) return '';
  return ref.includes('/') ? ref : '/api/files/' + encodeURIComponent(ref);
}

export function Preview({ url, kind, label }) {
  if (!url) return null;
  if (kind === 'image') return html`<img class="preview" src=${fileUrl(url)} alt=${label} />`;
  if (kind === 'audio') return html`<audio controls preload="none" src=${fileUrl(url)} aria-label=${label}></audio>`;
  return html`<a href=${fileUrl(url)} target="_blank" rel="noopener">${label}</a>`;
}

// A file input that uploads the chosen file at once; onUploaded(storage name, kind).
export function FileField({ id, label, accept, url, kind, onUploaded }) {
  const [message, setMessage] = useState('');
  const change = async (e) => {
    const input = e.currentTarget;
    const file = input.files[0];
    if (!file) return;
    setMessage('Загрузка…');
    const r = await upload(file);
    input.value = '';
    if (r.error) {
      setMessage(r.error);
      return;
    }
    setMessage(`Загружено: ${kinds[r.file_type] || r.file_type}`);
    onUploaded(r.filename, r.file_type);
  };
  return html`<div class="field file-field">
    <label for=${id}>${label}</label>
    <${Preview} url=${url} kind=${kind} label=${label} />
    ${url && kind && html`<span class="hint kind">Тип: ${kinds[kind] || kind}</span>`}
    <input id=${id} type="file" accept=${accept} onChange=${change} />
    <p class="message upload-result" role="status">${message}</p>
  </div>`;
}

// Offers bytes to the browser as a download under name.
export function saveBlob(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60e3);
}
