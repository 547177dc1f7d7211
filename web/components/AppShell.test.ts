import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, onMounted } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { routes } from '../router'
import { installFakeBridge, removeFakeBridge } from '../test/fake-bridge'

/** matchMedia over a window width that the test sets; only min-width queries are needed. */
function fakeScreen(initialWidth: number) {
  let width = initialWidth
  type Listener = (e: { matches: boolean; media: string }) => void
  const lists: { media: string; matches: boolean; listeners: Set<Listener> }[] = []
  const evaluate = (q: string) => width >= Number(/\(min-width:\s*(\d+)px\)/.exec(q)?.[1] ?? Infinity)
  vi.stubGlobal('matchMedia', (media: string) => {
    const list = {
      media,
      matches: evaluate(media),
      listeners: new Set<Listener>(),
      addEventListener: (_: string, fn: Listener) => list.listeners.add(fn),
      removeEventListener: (_: string, fn: Listener) => list.listeners.delete(fn),
    }
    lists.push(list)
    return list
  })
  return {
    resize(w: number) {
      width = w
      for (const list of lists) {
        const matches = evaluate(list.media)
        if (matches !== list.matches) {
          list.matches = matches
          for (const fn of list.listeners) fn({ matches, media: list.media })
        }
      }
    },
    subscribers: () => lists.reduce((n, l) => n + l.listeners.size, 0),
  }
}

let screenMounts = 0
const Screen = defineComponent({
  setup() {
    onMounted(() => screenMounts++)
    return () => h('section', { class: 'screen' })
  },
})

function testRouter(path: string) {
  const router = createRouter({ history: createMemoryHistory(), routes: routes.map((r) => ({ path: r.path, name: r.name, component: Screen })) })
  void router.push(path)
  return router
}

function stubFetch(answer: () => Response) {
  const fetchFn = vi.fn(async () => answer())
  vi.stubGlobal('fetch', fetchFn)
  return fetchFn
}

const profile = (display_name: string, username = 'night') =>
  new Response(JSON.stringify({ display_name, username }), { status: 200 })

/** Fresh module state (sign-in, profile) as on a new page load. */
async function fresh<T>(path: string): Promise<T> {
  vi.resetModules()
  return (await import(/* @vite-ignore */ path)).default as T
}

beforeEach(() => {
  screenMounts = 0
  localStorage.clear()
})
afterEach(() => {
  vi.unstubAllGlobals()
  removeFakeBridge()
})

async function mountShell(width: number, path: string) {
  const screen = fakeScreen(width)
  stubFetch(() => profile('moon'))
  const App = await fresh<object>('../App.vue')
  const router = testRouter(path)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [router] } })
  await flushPromises()
  return { wrapper, screen, router }
}

describe('App gate', () => {
  it.each([
    ['in a browser without a token', false, '', false],
    ['inside the host without a token', true, '', true],
    ['inside the host with a token', true, 'tok', false],
  ])('%s', async (_name, host, token, login) => {
    if (host) installFakeBridge(() => ({ status: 500 }))
    if (token) localStorage.setItem('lunaro-token', token)
    const { wrapper } = await mountShell(1120, '/sleep/3')
    expect(wrapper.text().includes('使用浏览器登录')).toBe(login)
    expect(wrapper.find('.screen').exists()).toBe(!login)
  })
})

describe('AppShell layout', () => {
  it.each([
    [900, true],
    [899, false],
  ])('at %i px shows the desktop layout: %s', async (width, desktop) => {
    const { wrapper } = await mountShell(width, '/')
    expect(wrapper.find('.app-shell aside.sidebar').exists()).toBe(desktop)
    expect(wrapper.find('.app-shell main.app-main .screen').exists()).toBe(desktop)
    expect(wrapper.find('nav.tabbar').exists()).toBe(!desktop)
    expect(wrapper.find('.screen').exists()).toBe(true)
  })

  it('remounts the routed screen on every switch and keeps the address', async () => {
    const { wrapper, screen, router } = await mountShell(1120, '/sleep/7')
    const afterMount = screenMounts
    screen.resize(600)
    await flushPromises()
    expect(wrapper.find('nav.tabbar').exists()).toBe(true)
    screen.resize(1000)
    await flushPromises()
    expect(wrapper.find('aside.sidebar').exists()).toBe(true)
    expect(screenMounts).toBe(afterMount + 2)
    expect(router.currentRoute.value.fullPath).toBe('/sleep/7')
  })

  it('drops its media-query subscription on unmount', async () => {
    const { wrapper, screen } = await mountShell(1120, '/')
    expect(screen.subscribers()).toBeGreaterThan(0)
    wrapper.unmount()
    expect(screen.subscribers()).toBe(0)
  })
})

describe('routes', () => {
  it.each([
    ['/', 'home', {}],
    ['/sleep', 'sleep-list', {}],
    ['/sleep/new', 'sleep-new', {}],
    ['/sleep/plan', 'sleep-plan', {}],
    ['/sleep/12', 'sleep-detail', { id: '12' }],
    ['/sleep/12/edit', 'sleep-edit', { id: '12' }],
    ['/sleep/new/edit', 'sleep-edit', { id: 'new' }],
    ['/index.html', undefined, {}],
  ])('%s resolves to %s', (path, name, params) => {
    const router = createRouter({ history: createMemoryHistory(), routes })
    const resolved = router.resolve(path)
    expect(resolved.name).toBe(name)
    expect(resolved.params).toEqual(params)
  })

  it('loads the sleep screens lazily and home eagerly', () => {
    // A compiled screen is an object; a lazy one is a loader function.
    expect(routes.map((r) => [r.name, typeof r.component === 'function'])).toEqual([
      ['home', false],
      ['sleep-list', true],
      ['sleep-new', true],
      ['sleep-trends', true],
      ['sleep-plan', true],
      ['sleep-detail', true],
      ['sleep-edit', true],
    ])
  })
})

describe('navigation highlighting', () => {
  it.each([
    ['/', true, false, '首页'],
    ['/sleep', false, true, '睡眠'],
    ['/sleep/new', false, true, '睡眠'],
    ['/sleep/3', false, true, '睡眠'],
    ['/sleep/3/edit', false, true, '睡眠'],
    ['/elsewhere', false, false, undefined],
  ])('%s', async (path, brandOn, sleepActive, activeTab) => {
    const desktop = await mountShell(1120, path)
    expect(desktop.wrapper.get('.brand').classes('on')).toBe(brandOn)
    expect(desktop.wrapper.findAll('.nav-item.active').map((b) => b.text())).toEqual(sleepActive ? ['睡眠日志'] : [])
    const mobile = await mountShell(600, path)
    expect(mobile.wrapper.findAll('.tab.active').map((b) => b.text())).toEqual(activeTab ? [activeTab] : [])
  })

  it('pushes the paths and leaves the disabled entries inert', async () => {
    const { wrapper, router } = await mountShell(1120, '/sleep/3')
    const soon = wrapper.findAll('.nav-item.soon')
    expect(soon.map((b) => [b.text(), b.attributes('disabled')])).toEqual([
      ['记账即将', ''],
      ['饮食 · 运动即将', ''],
    ])
    for (const b of soon) await b.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep/3')
    await wrapper.get('.brand').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
    await wrapper.get('.nav-item').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/sleep')

    const mobile = await mountShell(600, '/')
    const tabs = mobile.wrapper.findAll('.tab')
    expect(tabs.filter((t) => t.attributes('disabled') !== undefined).map((t) => t.text())).toEqual(['记账', '饮食'])
    await tabs[1].trigger('click')
    await flushPromises()
    expect(mobile.router.currentRoute.value.path).toBe('/sleep')
  })
})

describe('sidebar profile', () => {
  it.each([
    ['moon', 'night', 'M', 'moon'],
    ['', 'night', 'N', 'night'],
    ['', '', null, null],
  ])('display name %j, username %j', async (display, user, initial, name) => {
    fakeScreen(1120)
    stubFetch(() => profile(display, user))
    const AppSidebar = await fresh<object>('./AppSidebar.vue')
    const wrapper = mount(AppSidebar, { global: { plugins: [testRouter('/')] } })
    await flushPromises()
    expect(wrapper.find('.avatar').exists() ? wrapper.get('.avatar').text() : null).toBe(initial)
    expect(wrapper.find('.name').exists() ? wrapper.get('.name').text() : null).toBe(name)
    expect(wrapper.text()).toContain('via Authentik')
  })

  it('makes one /me request for two components and never repeats a failed one', async () => {
    const fetchFn = stubFetch(() => new Response('', { status: 500 }))
    const AppSidebar = await fresh<object>('./AppSidebar.vue')
    const { useMe } = await import('../composables/useMe')
    const Other = defineComponent({
      setup() {
        onMounted(() => void useMe().load())
        return () => h('p')
      },
    })
    mount(defineComponent({ render: () => [h(AppSidebar), h(Other)] }), { global: { plugins: [testRouter('/')] } })
    await flushPromises()
    mount(Other)
    await flushPromises()
    expect(fetchFn.mock.calls.map((c) => String((c as unknown[])[0]))).toEqual(['/api/me'])
  })
})
