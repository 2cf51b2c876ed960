// One round of the AWS SDK for JavaScript doing what file_service_bench does: COUNT puts and
// COUNT gets of each size (the same PNG-headed content), printing the medians in the same form.
//
//   node sdk_bench.mjs ENDPOINT KEY SECRET BUCKET COUNT SIZE...
import { GetObjectCommand, PutObjectCommand, S3Client } from '@aws-sdk/client-s3';

const [endpoint, accessKeyId, secretAccessKey, Bucket, countText, ...sizes] = process.argv.slice(2);
const client = new S3Client({
  endpoint,
  region: 'ru-1',
  forcePathStyle: true,
  credentials: { accessKeyId, secretAccessKey },
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
});
const median = (v) => {
  v.sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
};
for (const sizeText of sizes) {
  const size = Number(sizeText);
  const body = Buffer.alloc(size);
  for (let i = 8; i < size; i++) body[i] = (i * 2654435761) >>> 24;
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(body);
  const up = [];
  const down = [];
  for (let i = 0; i < Number(countText); i++) {
    const Key = `sdk_${i}.png`;
    let t = process.hrtime.bigint();
    await client.send(new PutObjectCommand({ Bucket, Key, Body: body, ContentType: 'image/png' }));
    up.push(Number(process.hrtime.bigint() - t) / 1e6);
    t = process.hrtime.bigint();
    const out = await client.send(new GetObjectCommand({ Bucket, Key }));
    const bytes = await out.Body.transformToByteArray();
    down.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (bytes.length !== size) throw new Error('short read');
  }
  console.log(`size ${size} upload_ms ${median(up)} download_ms ${median(down)}`);
}
