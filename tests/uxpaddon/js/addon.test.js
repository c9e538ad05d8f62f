'use strict';
// The add-on's JavaScript functions called from a real JavaScript engine, the
// way the panel calls them. The test host module path comes from CTest.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addon = require(process.env.VELTO_UXP_TEST_MODULE);

const NO_PATCH = 'Kein Patch geladen -- loadPatch(patchJson) muss vor diesem Aufruf erfolgen.';
const BUSY = 'busy: process laeuft noch (processStart) -- erst processTake()/processCancel() abwarten.';
const NO_JOB = 'processTake: kein Job -- processStart() fehlt.';

function patch(nodes, connections) {
  return JSON.stringify({
    format: 'velto-patch',
    formatVersion: 1,
    dependencies: [],
    graph: { nodes, connections: connections || [] },
  });
}

const input = { id: 1, type: 'velto.io.fileinput' };
const fromInput = [{ src: [1, 0], dst: [2, 0] }];
const blurPatch = patch([input, { id: 2, type: 'velto.filter.boxblur', params: { radius: { t: 'float', v: 3 } } }],
  fromInput);
const waitPatch = patch([input, { id: 2, type: 'test.capi.wait' }], fromInput);

// A diagonal gradient in an ArrayBuffer of exactly the image's size.
function gradient(width, height, channels, depth) {
  const max = depth === 16 ? 65535 : 255;
  const samples = depth === 16 ? new Uint16Array(width * height * channels) : new Uint8Array(width * height * channels);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < channels; c++) {
        const t = c === 3 ? 1 : ((x + y * (c + 1)) % (width + height)) / (width + height);
        samples[(y * width + x) * channels + c] = Math.round(t * max);
      }
    }
  }
  return samples.buffer;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, what) {
  for (let i = 0; i < 5000; i++) {
    const value = condition();
    if (value) return value;
    await sleep(2);
  }
  throw new Error(`never happened: ${what}`);
}

const statusObject = () => JSON.parse(addon.status());

test('status without a patch is the idle object', () => {
  assert.equal(addon.status(), '{"cancellable":false,"nodeId":0,"nodeName":"","phase":"idle","progress":0.0,"runId":0}');
});

test('version needs no patch', () => {
  assert.equal(addon.version(), 'velto-core 1.0.0');
  assert.equal(addon.version(), 'velto-core 1.0.0');
});

test('functions that need a patch refuse without one', () => {
  const pixels = gradient(2, 2, 3, 8);
  assert.throws(() => addon.process(pixels, 2, 2, 3, 8), { message: NO_PATCH });
  assert.throws(() => addon.processStart(pixels, 2, 2, 3, 8), { message: NO_PATCH });
  assert.throws(() => addon.processTake(), { message: NO_JOB });
  assert.throws(() => addon.uiJson(), { message: NO_PATCH });
  assert.throws(() => addon.setParam(1, 'x', 1), { message: NO_PATCH });
  assert.equal(addon.processCancel(), undefined);
});

test('argument errors reach JavaScript with their texts', () => {
  assert.throws(() => addon.loadPatch(), { message: 'loadPatch(patchJson): missing argument' });
  assert.throws(() => addon.loadPatch(42),
    { message: 'UXP addon API call failed: uxp_addon_get_value_string_utf8 (length probe)' });
  assert.throws(() => addon.loadPatch('{"format":"other"}'), /^Error: loadPatch: /);
});

test('synchronous and background processing give the same bytes', async () => {
  addon.loadPatch(blurPatch);
  for (const [channels, depth, profile] of [[4, 8, undefined], [3, 16, 'Display P3']]) {
    const width = 64;
    const height = 48;
    const pixels = gradient(width, height, channels, depth);
    const now = addon.process(pixels, width, height, channels, depth, profile);
    assert.deepEqual([now.width, now.height, now.channels, now.depth], [width, height, channels, depth]);
    assert.ok(now.data instanceof ArrayBuffer);
    assert.equal(now.data.byteLength, pixels.byteLength);
    assert.ok(!Buffer.from(now.data).equals(Buffer.from(pixels)), 'the blur changes the picture');

    assert.equal(addon.processStart(gradient(width, height, channels, depth), width, height, channels, depth, profile),
      undefined);
    const later = await until(() => addon.processTake(), 'the job ends');
    assert.deepEqual([later.width, later.height, later.channels, later.depth], [width, height, channels, depth]);
    assert.ok(Buffer.from(later.data).equals(Buffer.from(now.data)));
    assert.throws(() => addon.processTake(), { message: NO_JOB });

    const status = statusObject();
    assert.equal(status.phase, 'done');
    assert.equal(status.progress, 1);
    assert.equal(status.cancellable, false);
  }
});

test('a failed load keeps the patch, and patch files load from disk', () => {
  addon.loadPatch(blurPatch);
  assert.throws(() => addon.loadPatch('not a patch'), /^Error: loadPatch: /);
  const pixels = gradient(8, 8, 3, 8);
  assert.equal(addon.process(pixels, 8, 8, 3, 8).data.byteLength, pixels.byteLength);

  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-addon-js-'));
  try {
    const missing = path.join(folder, 'missing.velto');
    assert.throws(() => addon.loadPatchFile(missing), { message: `loadPatchFile: Datei nicht lesbar: ${missing}` });
    const file = path.join(folder, 'blur.velto');
    fs.writeFileSync(file, blurPatch);
    assert.equal(addon.loadPatchFile(file), undefined);
    assert.equal(addon.process(pixels, 8, 8, 3, 8).width, 8);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('processWithIcc wants the profile bytes in an ArrayBuffer', () => {
  addon.loadPatch(blurPatch);
  const pixels = gradient(2, 2, 3, 8);
  assert.throws(() => addon.processWithIcc(pixels, 2, 2, 3, 8, 'sRGB'),
    { message: 'processWithIcc: sixth argument must be an ArrayBuffer (ICC profile bytes)' });
  assert.throws(() => addon.processWithIcc(pixels, 2, 2, 3, 8, new ArrayBuffer(16)), /^Error: process: /);
  assert.throws(() => addon.process(pixels, 2, 2, 3, 8, 'srgb'), { message: 'unsupported profile: srgb' });
});

test('cancel ends a long background run', async () => {
  addon.loadPatch(waitPatch);
  const pixels = gradient(16, 16, 4, 8);
  addon.processStart(pixels, 16, 16, 4, 8);
  const running = await until(() => {
    const status = statusObject();
    return status.nodeName === 'Warten' ? status : null;
  }, 'the waiting node runs');
  assert.equal(running.phase, 'computing');
  assert.equal(running.cancellable, true);
  assert.ok(running.nodeId > 0);

  assert.throws(() => addon.process(pixels, 16, 16, 4, 8), { message: BUSY });
  assert.throws(() => addon.loadPatch(blurPatch), { message: BUSY });
  assert.equal(addon.processTake(), undefined);

  assert.equal(addon.processCancel(), undefined);
  let error = null;
  await until(() => {
    try {
      return addon.processTake() !== undefined;
    } catch (e) {
      error = e;
      return true;
    }
  }, 'the job ends');
  assert.equal(error && error.message, 'process: cancelled');
  const status = statusObject();
  assert.equal(status.phase, 'cancelled');
  assert.equal(status.progress, null);
  assert.throws(() => addon.processTake(), { message: NO_JOB });
  addon.loadPatch(blurPatch);
});

test('the panel reads, sets and asks through the panel functions', () => {
  const panelPatch = JSON.stringify({
    format: 'velto-patch',
    formatVersion: 1,
    dependencies: [],
    ui: { controls: [{ nodeId: '1', param: 'inBlack' }] },
    graph: {
      nodes: [{ id: 1, type: 'velto.filter.levels' }, { id: 2, type: 'velto.filter.maskbuilder' },
        { id: 3, type: 'velto.color.slgrid' }],
      connections: [],
    },
  });
  addon.loadPatch(panelPatch);
  assert.throws(() => addon.setParam(1, 'inBlack'), { message: 'setParam(nodeId, name, value): missing argument' });
  assert.throws(() => addon.setParam(99, 'inBlack', 0.5), { message: 'setParam: Unbekannter Node: 99' });
  assert.throws(() => addon.setParam(1, 'nope', 0.5), { message: 'setParam: Unbekannter Parameter: nope' });
  assert.throws(() => addon.setParam(1, 'inBlack', true), { message: 'setParam: erwartet eine Zahl (float)' });
  assert.equal(addon.setParam(1, 'inBlack', 0.25), undefined);
  addon.setParam('1', 'inWhite', 7);
  assert.deepEqual(JSON.parse(addon.paramsJson()).values, [
    { nodeId: 1, param: 'inBlack', value: 0.25 },
    { nodeId: 1, param: 'inWhite', value: 1 },
  ]);
  const german = JSON.parse(addon.uiJson());
  const english = JSON.parse(addon.uiJson('en'));
  assert.equal(german.controls[0].value, 0.25);
  assert.equal(german.controls[0].displayName, german.controls[0].displayNameDe);
  assert.equal(english.controls[0].displayName, english.controls[0].displayNameEn);
  assert.deepEqual(german.controls[0].companionParams, ['inWhite']);

  assert.throws(() => addon.pipetteJson(2, 'q1Min'), { message: 'pipetteJson(nodeId, param, rgbJson): missing argument' });
  assert.throws(() => addon.pipetteJson(2, 'q1Min', '[1,0]'), { message: 'pipetteJson: rgbJson must be an array [r,g,b]' });
  assert.throws(() => addon.pipetteJson(99, 'q1Min', '[1,0,0]'), { message: 'pipetteJson: unknown node' });
  assert.equal(addon.pipetteJson(2, 'q1Min', '[1,true,0]'), addon.pipetteJson(2, 'q1Min', '[1,1,0]'));
  assert.equal(JSON.parse(addon.pipetteJson(2, 'q1Min', '[1,0,0]')).supported, true);
  assert.equal(addon.nodeStatusJson(1), '{}');
  assert.equal(JSON.parse(addon.nodeStatusJson(3)).foldReduced, false);
  assert.throws(() => addon.nodeStatusJson(), { message: 'nodeStatusJson(nodeId): missing argument' });
  assert.throws(() => addon.nodeStatusJson(99), { message: 'nodeStatusJson: unknown node' });
});

// Ids 1 to 6 in order: file input, invert (the output), a host-mask output of
// the input, a box blur, and two PNG exports of the inverted image.
const outputsPatch = patch([
  input,
  { id: 2, type: 'velto.filter.invert' },
  { id: 3, type: 'velto.io.hostmaskout' },
  { id: 4, type: 'velto.filter.boxblur', params: { radius: { t: 'float', v: 2 } } },
  { id: 5, type: 'velto.io.fileoutput', params: { file: { t: 'string', v: 'a.png' }, format: { t: 'int', v: 1 } } },
  { id: 6, type: 'velto.io.fileoutput', params: { file: { t: 'string', v: 'b.png' }, format: { t: 'int', v: 1 } } },
], [
  { src: [1, 0], dst: [2, 0] }, { src: [1, 0], dst: [3, 0] }, { src: [1, 0], dst: [4, 0] },
  { src: [2, 0], dst: [5, 0] }, { src: [2, 0], dst: [6, 0] },
]);

test('outputs: request, masks and exports of the last run', () => {
  addon.loadPatch(outputsPatch);
  const outputs = JSON.parse(addon.outputsJson());
  assert.equal(outputs.masks.length, 1);
  assert.equal(outputs.exports.length, 2);
  assert.equal(typeof addon.outputsJson('en'), 'string');

  // 2.0 is a float and true no id: only 3 and 5 are requested. JSON.stringify
  // would write 2.0 as 2, so the text is written out.
  assert.equal(addon.requestOutputs('[3,"5",2.0,true]'), undefined);
  assert.throws(() => addon.requestOutputs('5'), { message: 'requestOutputs: erwartet ein JSON-Array von Node-Ids' });
  assert.throws(() => addon.requestOutputs('[2]'), /^Error: requestOutputs: Node 2 /);
  addon.process(gradient(8, 6, 3, 8), 8, 6, 3, 8);

  const mask = addon.getMask(3, '16');
  assert.deepEqual([mask.width, mask.height, mask.channels, mask.depth], [8, 6, 1, 8]);
  assert.equal(mask.data.byteLength, 48);
  assert.equal(addon.getMask('3', 16).data.byteLength, 96);
  const exported = addon.getExport(5);
  assert.deepEqual(Object.keys(exported), ['data', 'extension']);
  assert.equal(exported.extension, '.png');
  assert.equal(Buffer.from(exported.data).subarray(1, 4).toString(), 'PNG');
  assert.throws(() => addon.getExport(6), /^Error: getExport: Export 6 /);

  addon.requestOutputs();
  addon.process(gradient(8, 6, 3, 8), 8, 6, 3, 8);
  assert.throws(() => addon.getMask(3), /^Error: getMask: Maske 3 /);
});

test('LUT baking and the host mask', () => {
  addon.loadPatch(outputsPatch);
  assert.equal(addon.canBakeLut(), '');
  const cube = addon.bakeLut(2, 1, '');
  assert.equal(cube.extension, '.cube');
  assert.equal(Buffer.from(cube.data).toString(), 'LUT_3D_SIZE 2\n'
    + '1.000000 1.000000 1.000000\n0.000000 1.000000 1.000000\n1.000000 0.000000 1.000000\n'
    + '0.000000 0.000000 1.000000\n1.000000 1.000000 0.000000\n0.000000 1.000000 0.000000\n'
    + '1.000000 0.000000 0.000000\n0.000000 0.000000 0.000000\n');
  assert.equal(addon.bakeLut(2, 0, 'hald', 'Titel').extension, '.png');
  assert.throws(() => addon.bakeLut(33), { message: 'bakeLut(size, domain, format?, title?): missing argument' });
  assert.throws(() => addon.bakeLut(33, 0, 'Cube'), { message: 'bakeLut: Unbekanntes LUT-Format: Cube' });
  addon.loadPatch(blurPatch);
  assert.match(addon.canBakeLut(), /^nicht backbar: /);

  assert.equal(addon.setHostMask(gradient(4, 4, 3, 8), 4, 4, 3, 8), undefined);
  assert.throws(() => addon.setHostMask(gradient(4, 4, 3, 8), '4', 4, 3, 8, 'Unbekannt'),
    { message: "Argument 'width' ist keine Zahl (undefined/null/String?)." });
  assert.throws(() => addon.setHostMask('pixels', 4, 4, 3, 8),
    { message: 'setHostMask: first argument must be an ArrayBuffer' });
  assert.equal(addon.clearHostMask(), undefined);
});

test('preview on a reduced source, with a mask', () => {
  assert.equal(addon.clearSource(), undefined);
  addon.loadPatch(outputsPatch);
  assert.throws(() => addon.preview(),
    { message: 'preview: kein Quellbild gesetzt -- setSource() muss vorher aufgerufen werden.' });
  assert.throws(() => addon.setSource(gradient(4, 3, 3, 8), 4, 3, 3, 8, undefined, 0),
    { message: 'setSource: maxEdge muss > 0 sein' });
  assert.throws(() => addon.setSource(new ArrayBuffer(35), 4, 3, 3, 8),
    { message: 'setSource: Puffergroesse passt nicht zu width*height*channels*(depth/8)' });
  assert.equal(addon.setSource(gradient(40, 30, 4, 16), 40, 30, 4, 16, 'sRGB IEC61966-2.1', 20), undefined);

  addon.requestOutputs('[5,6]');
  const shown = addon.preview(null, 3, 'mask');
  assert.deepEqual(Object.keys(shown), ['width', 'height', 'png']);
  assert.deepEqual([shown.width, shown.height], [20, 15]);
  assert.equal(Buffer.from(shown.png).subarray(1, 4).toString(), 'PNG');
  assert.throws(() => addon.preview(0, 2), /^Error: preview: Node 2 /);
  // The exports asked for before are requested again after both previews.
  addon.process(gradient(8, 6, 3, 8), 8, 6, 3, 8);
  assert.equal(addon.getExport(5).extension, '.png');
  assert.equal(addon.getExport(6).extension, '.png');
  addon.clearSource();
});

test('containers, image pages and missing models need no patch', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-addon-js-'));
  try {
    assert.equal(addon.containerRead(path.join(folder, 'none.png')),
      '{"isContainer":false,"originalHash":"0","originalPage":null,"originalScale":1.0,"patchJson":null,'
      + '"sourceNodeId":"0","version":""}');
    assert.throws(() => addon.containerRead(), { message: 'containerRead(path): missing argument' });
    assert.throws(() => addon.loadImagePage(path.join(folder, 'none.png'), 0),
      { message: 'loadImagePage: path/out darf nicht NULL sein, page muss >= 1 sein' });
    assert.throws(() => addon.loadImagePage(path.join(folder, 'none.png'), 1), /^Error: loadImagePage: /);

    process.env.VELTO_MODEL_STORE = path.join(folder, 'store');
    const models = JSON.parse(addon.missingModelsJson('en'));
    assert.ok(Array.isArray(models.missing));
    assert.equal(models.store, path.join(folder, 'store'));
    assert.throws(() => addon.missingModelsJson(5),
      { message: 'UXP addon API call failed: uxp_addon_get_value_string_utf8 (length probe)' });
  } finally {
    delete process.env.VELTO_MODEL_STORE;
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
