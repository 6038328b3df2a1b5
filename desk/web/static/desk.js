// The upload page: each chosen or dropped archive is posted to the API with
// the session's anti-forgery token, with its progress, then its findings or
// its refusal. Every value is set as text, never as HTML.
(function () {
  'use strict';
  var form = document.getElementById('upload');
  if (!form) return;
  var files = document.getElementById('files');
  var drop = document.getElementById('drop');
  var results = document.getElementById('results');
  var pending = [];

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function send(file) {
    var li = el('li', 'finding');
    li.appendChild(el('b', '', file.name));
    var bar = el('progress');
    bar.max = 100;
    bar.value = 0;
    li.appendChild(bar);
    results.appendChild(li);
    var xhr = new XMLHttpRequest();
    var kase = document.getElementById('case').value.trim();
    xhr.open('POST', '/api/v1/archives' + (kase ? '?case=' + encodeURIComponent(kase) : ''));
    xhr.setRequestHeader('Content-Type', 'application/zip');
    xhr.setRequestHeader('X-CSRF-Token', form.getAttribute('data-csrf'));
    xhr.upload.onprogress = function (e) {
      if (e.lengthComputable) bar.value = Math.round(100 * e.loaded / e.total);
    };
    xhr.onload = function () {
      li.removeChild(bar);
      var body = null;
      try { body = JSON.parse(xhr.responseText); } catch (err) { body = null; }
      if ((xhr.status === 200 || xhr.status === 201) && body) {
        li.appendChild(document.createTextNode(' — '));
        var a = el('a', 'archive-link', 'archive ' + body.id + ' of ' + body.machine + ', ' + body.report_date);
        a.href = '/archives/' + body.id;
        li.appendChild(a);
        li.appendChild(el('span', 'muted', xhr.status === 201 ? ' (new)' : ' (already known)'));
        var ul = el('ul', 'findings');
        body.findings.forEach(function (f) {
          var item = el('li', 'finding ' + f.severity);
          item.appendChild(el('span', 'sev ' + f.severity, f.severity));
          item.appendChild(document.createTextNode(' '));
          item.appendChild(el('b', '', f.title));
          item.appendChild(el('div', '', f.detail));
          ul.appendChild(item);
        });
        if (!body.findings.length) ul.appendChild(el('li', 'good', 'No rule found anything.'));
        li.appendChild(ul);
      } else {
        li.className = 'finding refused';
        li.appendChild(el('div', 'error', 'Refused (' + xhr.status + '): ' + (body && body.error ? body.error : xhr.statusText)));
      }
    };
    xhr.onerror = function () {
      li.className = 'finding refused';
      li.appendChild(el('div', 'error', 'The upload failed: the connection ended.'));
    };
    xhr.send(file);
  }

  files.addEventListener('change', function () { pending = Array.prototype.slice.call(files.files); });
  ['dragenter', 'dragover'].forEach(function (n) {
    drop.addEventListener(n, function (e) { e.preventDefault(); drop.classList.add('over'); });
  });
  drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
  drop.addEventListener('drop', function (e) {
    e.preventDefault();
    drop.classList.remove('over');
    pending = Array.prototype.slice.call(e.dataTransfer.files);
    pending.forEach(send);
    pending = [];
  });
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    pending.forEach(send);
    pending = [];
    files.value = '';
  });
})();
