// First script of stand-alone pages: dark theme before the first paint
// unless the stored choice is exactly "false".
(function () {
  var v = null;
  try { v = localStorage.getItem('mailquill-dark-mode'); } catch (e) {}
  if (v === null || v === 'true') document.documentElement.classList.add('dark');
})();
