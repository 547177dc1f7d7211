// What a person sees, timed inside the page. The same text runs in Chromium (playwright) and in
// the desktop window (WebKitWebDriver), so both are measured alike. Times are performance.now()
// of the page unless named `epoch`. "Painted" is the first moment after the frame that shows the
// change: a requestAnimationFrame after the change, then a message task after that frame.
;(() => {
  if (window.__bench) return
  const afterPaint = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel()
        channel.port1.onmessage = () => resolve(performance.now())
        channel.port2.postMessage(0)
      }),
    )

  // Resolves once `done()` holds, checking on every change of the document.
  const when = (done) =>
    new Promise((resolve) => {
      if (done()) {
        resolve(true)
        return
      }
      const observer = new MutationObserver(() => {
        if (done()) {
          observer.disconnect()
          resolve(false)
        }
      })
      observer.observe(document, { childList: true, subtree: true })
    })

  // The first screen: every item there is, or enough that the last one reaches below the window.
  const firstScreen = (sel, count) => () => {
    const items = document.querySelectorAll(sel)
    if (items.length >= count) return true
    const last = items[items.length - 1]
    return !!last && last.getBoundingClientRect().top >= innerHeight
  }
  const all = (sel, count) => () => document.querySelectorAll(sel).length >= count

  async function watch(sel, count, since) {
    const out = {}
    const first = when(firstScreen(sel, count)).then(async (already) => {
      out.first_dom = performance.now() - since
      out.first_painted = (await afterPaint()) - since
      out.already = already
    })
    await when(all(sel, count))
    out.all_dom = performance.now() - since
    out.all_painted = (await afterPaint()) - since
    await first
    out.cards = document.querySelectorAll(sel).length
    return out
  }

  // Resolves when nothing under `sel` (or holding one) has changed for `quiet` ms, with the time of
  // the last change and the paint after it: "drawn" for charts whose number is not known.
  function settle(sel, quiet, since) {
    return new Promise((resolve) => {
      let last = null
      let painted = null
      let timer = null
      // A change inside a chart, or a node that brings one. Only the added nodes' own subtrees
      // are searched: searching the changed parent's (a list of thousands of cards, once per
      // removed card) cost the page seconds and timed the probe rather than the page.
      const inside = (node) => !!(node.nodeType === 1 ? node : node.parentElement)?.closest(sel)
      const brings = (node) => node.nodeType === 1 && (node.matches(sel) || !!node.querySelector(sel))
      const observer = new MutationObserver((records) => {
        if (!records.some((r) => inside(r.target) || [...r.addedNodes].some(brings))) return
        const at = performance.now()
        last = at
        afterPaint().then((t) => {
          if (last === at) painted = t
        })
        clearTimeout(timer)
        timer = setTimeout(done, quiet)
      })
      const done = () => {
        observer.disconnect()
        resolve({ all_dom: last - since, all_painted: (painted ?? last) - since, marks: document.querySelectorAll(sel).length })
      }
      observer.observe(document, { childList: true, subtree: true, attributes: true })
      timer = setTimeout(done, 15000)
    })
  }

  window.__bench = {
    // Clicks the first `nav` element that reads `label`, then times how long until the charts
    // (`sel`) stop changing.
    clickSettle(nav, label, sel, quiet) {
      const link = [...document.querySelectorAll(nav)].find((el) => el.textContent.trim() === label)
      if (!link) throw new Error(`no "${label}" in ${nav}`)
      const since = performance.now()
      this.result = settle(sel, quiet, since)
      link.click()
      return true
    },
    // Clicks the sidebar entry that reads `label`, then times its list; the result lands in
    // window.__bench.result (a promise), so a driver can start it and collect it apart.
    click(nav, label, sel, count) {
      const link = [...document.querySelectorAll(nav)].find((el) => el.textContent.includes(label))
      if (!link) throw new Error(`no "${label}" in ${nav}`)
      const since = performance.now()
      this.clickedAt = Date.now()
      this.result = watch(sel, count, since)
      link.click()
      return this.clickedAt
    },
    // Clicks the tonight card's button that reads `label`, then times until the card shows
    // something else (its phase, its clock label, its buttons), painted.
    tap(label) {
      const state = () => {
        const card = document.querySelector('.tonight')
        if (!card) return ''
        const buttons = [...card.querySelectorAll('button')].map((b) => b.textContent.trim()).join('|')
        return [card.className, card.querySelector('.clock-label')?.textContent ?? '', buttons].join('\n')
      }
      const button = [...document.querySelectorAll('.tonight button')].find((b) => b.textContent.trim().startsWith(label))
      if (!button) throw new Error(`no "${label}" on the tonight card`)
      const before = state()
      const since = performance.now()
      this.result = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (state() === before) return
          observer.disconnect()
          const dom = performance.now() - since
          afterPaint().then((t) => resolve({ dom, painted: t - since }))
        })
        observer.observe(document, { childList: true, subtree: true, attributes: true, characterData: true })
      })
      button.click()
      return true
    },
    // The floor for a tap: a click whose handler only changes a class, to that change painted.
    floor() {
      const button = document.createElement('button')
      button.style.cssText = 'position:fixed;left:0;top:0;width:4px;height:4px;opacity:0.01'
      document.body.append(button)
      const since = performance.now()
      this.result = new Promise((resolve) => {
        button.addEventListener('click', () => {
          button.classList.add('tapped')
          const dom = performance.now() - since
          afterPaint().then((t) => {
            button.remove()
            resolve({ dom, painted: t - since })
          })
        })
      })
      button.click()
      return true
    },
    // The page's User Timing mark `name`, as epoch milliseconds, once the page has made it.
    mark(name) {
      this.result = new Promise((resolve) => {
        const look = () => {
          const m = performance.getEntriesByName(name)[0]
          if (!m) return void setTimeout(look, 10)
          // Where the start went: the page's own timeline, in ms from its time origin.
          const nav = performance.getEntriesByType('navigation')[0]
          const steps = { document: nav ? nav.responseEnd : null, parsed: nav ? nav.domInteractive : null }
          for (const r of performance.getEntriesByType('resource'))
            if (/\.(js|css)$/.test(r.name)) steps[r.name.replace(/^.*\//, '')] = r.responseEnd
          for (const p of performance.getEntriesByType('paint')) steps[p.name] = p.startTime
          for (const x of performance.getEntriesByType('mark')) if (x.name.startsWith('lunaro-')) steps[x.name] = x.startTime
          resolve({ epoch: performance.timeOrigin + m.startTime, origin: performance.timeOrigin, steps })
        }
        look()
      })
      return true
    },
    // Times the items of a page being loaded, from the navigation's start; `already` tells
    // that they were there when the probe arrived (the time is then an upper bound).
    load(sel, count) {
      this.result = watch(sel, count, 0).then((r) => ({ ...r, epoch_painted: performance.timeOrigin + r.all_painted }))
      return true
    },
  }
})()
