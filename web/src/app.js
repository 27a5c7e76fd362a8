// Preview page: lists the engine's live streams and plays one over WebSocket-FLV.
(function () {
  'use strict';
  const REFRESH_MS = 2000;
  const tbody = document.querySelector('#streams tbody');
  const empty = document.getElementById('empty');
  const status = document.getElementById('status');
  const playerBox = document.getElementById('player');
  const video = document.getElementById('video');
  const playing = document.getElementById('playing');
  const playerInfo = document.getElementById('player-info');
  let player = null;
  let current = '';
  const details = new Map(); // path -> {codec, resolution}

  function api(path) {
    return fetch(path, { cache: 'no-store' }).then((r) => {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then((body) => (body && typeof body === 'object' && 'data' in body && 'code' in body) ? body.data : body);
  }

  function bitrate(bps) {
    const bits = (bps || 0) * 8;
    if (bits >= 1e6) return (bits / 1e6).toFixed(2) + ' Mbit/s';
    if (bits >= 1e3) return (bits / 1e3).toFixed(0) + ' kbit/s';
    return bits + ' bit/s';
  }

  // The stream record names its tracks; the video track carries the picture size.
  function describe(stream) {
    const tracks = (stream && stream.Tracks) || [];
    const names = tracks.map((t) => t.Name).filter(Boolean);
    const video = tracks.find((t) => t.SPSInfo && t.SPSInfo.Width);
    return {
      codec: names.join(' + ') || '—',
      resolution: video ? video.SPSInfo.Width + '×' + video.SPSInfo.Height : '—',
    };
  }

  function refreshDetails(path) {
    api('/api/stream?streamPath=' + encodeURIComponent(path))
      .then((s) => details.set(path, describe(s)))
      .catch(() => {});
  }

  function cell(text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  }

  function render(streams) {
    tbody.replaceChildren();
    empty.hidden = streams.length > 0;
    for (const s of streams) {
      const d = details.get(s.Path) || { codec: (s.Tracks || []).join(' + ') || '—', resolution: '—' };
      const tr = document.createElement('tr');
      tr.dataset.path = s.Path;
      if (s.Path === current) tr.className = 'selected';
      tr.append(cell(s.Path, 'path'), cell(d.codec), cell(d.resolution), cell(bitrate(s.BPS)),
        cell(String(s.Subscribers || 0)));
      const td = document.createElement('td');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = s.Path === current ? 'Playing' : 'Play';
      b.className = s.Path === current ? 'secondary' : '';
      b.addEventListener('click', () => play(s.Path));
      td.append(b);
      tr.append(td);
      tbody.append(tr);
      refreshDetails(s.Path);
    }
  }

  function refresh() {
    api('/api/summary').then((sum) => {
      const streams = (sum && sum.Streams) || [];
      streams.sort((a, b) => a.Path.localeCompare(b.Path));
      render(streams);
      status.textContent = streams.length + ' live · updated ' + new Date().toLocaleTimeString();
      status.classList.remove('error');
    }).catch((e) => {
      status.textContent = 'cannot reach the server (' + e.message + ')';
      status.classList.add('error');
    }).finally(() => setTimeout(refresh, REFRESH_MS));
  }

  function flvURL(path) {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return proto + '//' + location.host + '/flv/' + path.split('/').map(encodeURIComponent).join('/') + '.flv';
  }

  function stop() {
    if (player) {
      player.destroy();
      player = null;
    }
    current = '';
    playerBox.hidden = true;
  }

  function play(path) {
    stop();
    if (!window.mpegts || !mpegts.isSupported()) {
      playerInfo.textContent = 'This browser cannot play FLV (Media Source Extensions are missing).';
      playerBox.hidden = false;
      return;
    }
    current = path;
    playing.textContent = path;
    playerInfo.textContent = 'connecting…';
    playerBox.hidden = false;
    player = mpegts.createPlayer({ type: 'flv', isLive: true, url: flvURL(path) },
      { enableStashBuffer: false, liveBufferLatencyChasing: true });
    player.attachMediaElement(video);
    player.on(mpegts.Events.ERROR, (type, detail) => { playerInfo.textContent = 'error: ' + type + ' ' + detail; });
    player.on(mpegts.Events.MEDIA_INFO, (mi) => {
      playerInfo.textContent = [mi.videoCodec, mi.width && mi.width + '×' + mi.height, mi.audioCodec]
        .filter(Boolean).join(' · ');
    });
    player.load();
    const p = player.play();
    if (p && p.catch) p.catch(() => {});
  }

  document.getElementById('stop').addEventListener('click', stop);
  window.previewPlay = play; // for tests and bookmarks
  const wanted = new URLSearchParams(location.search).get('stream');
  if (wanted) play(wanted);
  refresh();
})();
