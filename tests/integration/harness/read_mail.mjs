// Parses letters with mailparser, a MIME parser that nobody here wrote, and prints one JSON
// array with an entry per file given on the command line.
//
//   node read_mail.mjs 1.eml 2.eml ...
import fs from 'node:fs';
import { simpleParser } from 'mailparser';

const address = (a) => (a ? { text: a.text, value: a.value.map(({ address, name }) => ({ address, name })) } : null);

const out = [];
for (const file of process.argv.slice(2)) {
  const m = await simpleParser(fs.readFileSync(file), { skipImageLinks: true, skipTextToHtml: true });
  out.push({
    subject: m.subject ?? null,
    from: address(m.from),
    to: address(m.to),
    replyTo: address(m.replyTo),
    date: m.date ? m.date.toISOString() : null,
    messageId: m.messageId ?? null,
    text: m.text ?? null,
    html: m.html || null,
    contentType: m.headers.get('content-type')?.value ?? null,
    headerLines: m.headerLines.map(({ key, line }) => [key, line]),
    attachments: m.attachments.map((a) => ({ filename: a.filename ?? null, contentType: a.contentType })),
  });
}
process.stdout.write(JSON.stringify(out) + '\n');
