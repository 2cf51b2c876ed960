// Calls of the JSON API on this origin. A service's refusal is a 200 whose "error" is set; a
// handler's (token, role, argument) is an HTTP status with a status record: both come back as
// { error } holding the API's text, which the pages show as it is. A raw body (a file) goes as
// it is with its type; with blob set, a successful answer is its bytes (an archive) with the
// name its Content-Disposition offers.
export async function call(method, path, { body, token, raw, type, blob } = {}) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (raw !== undefined) headers['Content-Type'] = type || 'application/octet-stream';
  if (token) headers.Authorization = 'Bearer ' + token;
  let rsp;
  try {
    rsp = await fetch(path, { method, headers, body: raw ?? (body === undefined ? undefined : JSON.stringify(body)) });
    if (blob && rsp.ok) return { blob: await rsp.blob(), name: offeredName(rsp.headers.get('Content-Disposition')) };
  } catch {
    return { error: 'Нет связи с сервером' };
  }
  let data = null;
  try {
    data = await rsp.json();
  } catch {
    data = null;
  }
  if (!rsp.ok) return { error: data?.message || data?.error || `Ошибка ${rsp.status}`, status: rsp.status };
  return data || { error: `Ошибка ${rsp.status}` };
}

function offeredName(disposition) {
  const m = /filename="([^"]*)"/.exec(disposition || '');
  return m ? m[1] : '';
}

// The team's calls: id and password from its page's address.
export function teamCalls(id, password) {
  const q = '?password=' + encodeURIComponent(password);
  const base = `/api/teams/${encodeURIComponent(id)}`;
  return {
    story: () => call('GET', `${base}/story${q}`),
    move: (code) => call('POST', `${base}/actions`, { body: { password, code } }),
    answers: () => call('GET', `${base}/answers${q}`),
    submit: (answers) => call('POST', `${base}/answers`, { body: { password, answers } }),
    eventsUrl: `${base}/events${q}`,
  };
}
