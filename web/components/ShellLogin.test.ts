import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ShellLogin from './ShellLogin.vue'
import { useAuth, type AuthStatus } from '../auth/useAuth'
import { installFakeBridge, removeFakeBridge } from '../test/fake-bridge'
import { outbox } from '../api/mutations'

const auth = useAuth()

function show(status: AuthStatus, fields: Partial<Record<'userCode' | 'verificationUri' | 'verificationUriComplete' | 'errorMsg', string>> = {}) {
  auth.status.value = status
  auth.userCode.value = fields.userCode ?? ''
  auth.verificationUri.value = fields.verificationUri ?? ''
  auth.verificationUriComplete.value = fields.verificationUriComplete ?? ''
  auth.errorMsg.value = fields.errorMsg ?? ''
  return mount(ShellLogin)
}

afterEach(removeFakeBridge)

describe('ShellLogin', () => {
  it.each<[AuthStatus, string[], string[]]>([
    ['idle', ['使用浏览器登录'], ['正在准备登录…', '验证码', '登录失败']],
    ['success', ['使用浏览器登录'], ['登录失败']],
    ['error', ['使用浏览器登录', '登录失败，请重试'], ['验证码']],
    ['starting', ['正在准备登录…'], ['使用浏览器登录']],
    ['pending', ['验证码', 'WXYZ-1234', '重新打开授权页', 'https://id.test/device', '等待授权…'], ['使用浏览器登录']],
  ])('in %s shows its own texts', (status, shown, hidden) => {
    const text = show(status, {
      userCode: 'WXYZ-1234',
      verificationUri: 'https://id.test/device',
      errorMsg: '登录失败，请重试',
    }).text()
    expect(text).toContain('登录')
    expect(text).toContain('通过浏览器完成一次授权，之后本机将自动保持登录。')
    for (const t of shown) expect(text).toContain(t)
    for (const t of hidden) expect(text).not.toContain(t)
  })

  it.each([
    ['https://id.test/device?code=1', 'https://id.test/device?code=1'],
    ['', 'https://id.test/device'],
  ])('reopens the authorisation page (complete URL %j)', async (complete, expected) => {
    const fake = installFakeBridge(() => ({ status: 500 }))
    fake.commands['plugin:opener|open_url'] = () => {
      throw 'not allowed'
    }
    const wrapper = show('pending', { verificationUri: 'https://id.test/device', verificationUriComplete: complete })
    await wrapper.get('button').trigger('click')
    await flushPromises()
    expect(fake.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: expected }])
  })
})

describe('ShellLogin with taps kept for an account', () => {
  it('warns that they wait for that account, and says nothing when none wait', () => {
    expect(show('idle').find('.unsent').exists()).toBe(false)
    const kept = { id: 'e1', key: 'k1', user: 'sub:7', write: { kind: 'medication', at: 'x' }, tappedAt: 0, offset: 0 }
    localStorage.setItem('lunaro-outbox', JSON.stringify([kept, { ...kept, id: 'e2', key: 'k2' }]))
    outbox.reload()
    expect(show('idle').find('.unsent').text()).toBe('有 2 个操作尚未同步，仍为之前登录的账号保留；用该账号登录后会自动发送。')
  })
})
